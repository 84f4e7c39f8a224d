// The inference engine: one model on the DLU, fed NV12 frames, with a runner
// thread and a post-processing thread that hand result texts to a callback.
#pragma once

#include <stdint.h>

#include "kr_comm.h"
#include "kr_dnn.h"
#include "mqueue.h"
#include "mthread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Algorithm ids of the configuration (alog_id).
enum {
    ZQ_DLU_ALG_NONE = 0,
    ZQ_DLU_ALG_MOBILENETV2 = 1,
    ZQ_DLU_ALG_YOLOV5 = 2,
    ZQ_DLU_ALG_PERSON_MULTITASK = 3,
    ZQ_DLU_ALG_FCOS = 4,
};

#define ZQ_DLU_INPUT_SLOTS 5
#define ZQ_DLU_OUTPUT_SETS 5
#define ZQ_DLU_INPUT_QUEUE_SIZE 2
#define ZQ_DLU_POST_QUEUE_SIZE 3

// Gets a NUL-terminated result text that it must not keep after returning.
typedef int32_t (*zq_dlu_result_callback_t)(const char *text, void *user);

typedef struct zq_dlu_handle_s {
    int32_t alog_id;
    krDNNPackedHandle_t packed_dnn_handle;
    krDNNHandle_t dnn_handle;
    int32_t model_width;
    int32_t model_height;
    int32_t ori_width;   // picture the results are scaled back into
    int32_t ori_height;
    mThread_t run_thread;
    krDNNTensor input_tensor[ZQ_DLU_INPUT_SLOTS];
    int32_t input_index;
    mQueue_t m_input_queue;   // items: krDNNTensor * of input_tensor
    mThread_t post_thread;
    mQueue_t m_post_queue;    // items: PostProcessInfo_t * / PersonPostProcessInfo_t *
    zq_dlu_result_callback_t callback;
    void *user;
    // Jobs the post-processing thread has finished with; tells the runner which
    // output sets queued jobs still read, so that it never writes into one.
    uint32_t post_done;
} zq_dlu_handle_t;

// Job of the YOLOv5 and FCOS post-processing: malloc'd by the runner, freed by
// the post-processing thread. Heights come before widths.
typedef struct PostProcessInfo_s {
    int32_t model_height;
    int32_t model_width;
    int32_t ori_height;
    int32_t ori_width;
    float score_threshold;
    float nms_threshold;
    int32_t nms_top_k;
    int32_t scale_mode;          // 0: x and y scaled back separately
    krDNNTensor *output_tensor;  // first tensor of the output set
} PostProcessInfo_t;

// Job of the multitask person post-processing; same ownership.
typedef struct PersonPostProcessInfo_s {
    int32_t model_height;
    int32_t model_width;
    int32_t ori_height;
    int32_t ori_width;
    krDNNTensor *output_tensor;
    krDNNHandle_t dnn_handle;
} PersonPostProcessInfo_t;

// Every call accepts a null engine and then does nothing (0 where a value is given).
// The model file an algorithm loads (relative to the working directory), or
// NULL for an unknown algorithm.
const char *zq_dlu_model_file(int32_t alg_id);
zq_dlu_handle_t *zq_dlu_sample_init(int32_t alg_id);
zq_dlu_handle_t *zq_dlu_predict_init(const char *model_file, int32_t alg_id);
// Width first, despite the name.
int32_t zq_dlu_predict_set_ori_hw(zq_dlu_handle_t *handle, int32_t width, int32_t height);
int32_t zq_dlu_predict_callback_register(zq_dlu_handle_t *handle, zq_dlu_result_callback_t callback, void *user);
int32_t zq_dlu_predict_callback_unregister(zq_dlu_handle_t *handle);
int32_t zq_dlu_predict_start(zq_dlu_handle_t *handle);
// Only one feeding thread per engine; never after zq_dlu_predict_unint.
int32_t zq_dlu_input_feed(zq_dlu_handle_t *handle, const kr_image_addr_t *frame);
int32_t zq_dlu_predict_stop(zq_dlu_handle_t *handle);
// Only after zq_dlu_predict_stop.
int32_t zq_dlu_predict_unint(zq_dlu_handle_t *handle);

// The standard callback: user is null or points to the int32 pipeline number.
int32_t zq_dlu_predict_general_result_handle(const char *text, void *user);

#ifdef __cplusplus
}
#endif

// The DLU runtime as the inference engine sees it: model loading, tensor
// properties, cached device memory, hardware resize and inference tasks.
// Every call gives 0 on success and a non-zero error code otherwise.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KR_DNN_MAX_DIMS 8
#define KR_DNN_MEM_BLOCKS 4

// Layout codes: where height and width sit in a shape.
enum {
    KR_DNN_LAYOUT_NHWC = 0,  // height, width = dimensions 1, 2
    KR_DNN_LAYOUT_NCHW = 2,  // height, width = dimensions 2, 3
};

// Element type codes.
enum {
    KR_DNN_TYPE_FLOAT32 = 0,
    KR_DNN_TYPE_INT32 = 1,
    KR_DNN_TYPE_NV12 = 2,    // a picture with a Y plane in block 0 and a UV plane in block 1
    KR_DNN_TYPE_UINT8 = 3,
};

// krSysFlushMem modes.
enum {
    KR_SYS_MEM_INVALIDATE = 1,  // drop stale lines before the CPU reads what the DLU wrote
    KR_SYS_MEM_CLEAN = 2,       // write the CPU cache back before the DLU reads
};

// Error codes of the runtime (all non-zero).
enum {
    KR_DNN_ERR_PARAM = -1001,
    KR_DNN_ERR_FILE = -1002,
    KR_DNN_ERR_FORMAT = -1003,
    KR_DNN_ERR_NOMEM = -1004,
    KR_DNN_ERR_NOT_FOUND = -1005,
    KR_DNN_ERR_TASK = -1006,
    KR_DNN_ERR_INJECTED = -1099,
};

typedef void *krDNNPackedHandle_t;  // everything loaded from a set of files
typedef void *krDNNHandle_t;        // one model of a packed handle
typedef void *krDNNTask_t;          // one resize or inference in flight

// One block of device memory, visible to the CPU at vir_addr.
typedef struct krSysMem_s {
    uint64_t phy_addr;
    void *vir_addr;
    uint32_t size;
} krSysMem_t;

typedef struct krDNNShape_s {
    int32_t dims[KR_DNN_MAX_DIMS];
    int32_t dim_count;
} krDNNShape_t;

typedef struct krDNNTensorProperties_s {
    krDNNShape_t valid_shape;
    krDNNShape_t aligned_shape;
    int32_t layout;             // KR_DNN_LAYOUT_*
    int32_t type;               // KR_DNN_TYPE_*
    uint8_t *shift;             // fixed-point shifts (real = raw / 2^shift), per channel; NULL for float
    int32_t shift_count;
    float *scale;               // not used by this system
    int32_t scale_count;
    int32_t quant_axis;
    int32_t aligned_byte_size;  // bytes of the tensor's data at its aligned shape
} krDNNTensorProperties_t;

typedef struct krDNNTensor_s {
    krSysMem_t mem[KR_DNN_MEM_BLOCKS];
    krDNNTensorProperties_t props;
} krDNNTensor;

// A region of the source picture; NULL means the whole picture.
typedef struct krDNNRoi_s {
    int32_t left, top, right, bottom;
} krDNNRoi_t;

// Control records, passed zero-filled.
typedef struct krDNNResizeCtrl_s {
    int32_t priority;
    int32_t reserved[7];
} krDNNResizeCtrl_t;

typedef struct krDNNInferCtrl_s {
    int32_t priority;
    int32_t core_id;
    int32_t reserved[6];
} krDNNInferCtrl_t;

int32_t krDNNInitializeFromFiles(krDNNPackedHandle_t *packed, const char **files, int32_t file_count);
// The names stay owned by the packed handle.
int32_t krDNNGetModelNameList(const char ***names, int32_t *count, krDNNPackedHandle_t packed);
int32_t krDNNGetModelHandle(krDNNHandle_t *model, krDNNPackedHandle_t packed, const char *name);
int32_t krDNNGetInputCount(int32_t *count, krDNNHandle_t model);
int32_t krDNNGetOutputCount(int32_t *count, krDNNHandle_t model);
// The shift array stays owned by the model.
int32_t krDNNGetInputTensorProperties(krDNNTensorProperties_t *props, krDNNHandle_t model, int32_t index);
int32_t krDNNGetOutputTensorProperties(krDNNTensorProperties_t *props, krDNNHandle_t model, int32_t index);

int32_t krSysAllocCachedMem(krSysMem_t *mem, uint32_t size);
int32_t krSysFreeMem(krSysMem_t *mem);
int32_t krSysFlushMem(krSysMem_t *mem, int32_t mode);

// Scales the NV12 picture of src to the shape of dst.
int32_t krDNNResize(krDNNTask_t *task, krDNNTensor *dst, const krDNNTensor *src, const krDNNRoi_t *roi,
                    krDNNResizeCtrl_t *ctrl);
// *outputs points to the first of as many tensors as the model has outputs.
int32_t krDNNInfer(krDNNTask_t *task, krDNNTensor **outputs, const krDNNTensor *input, krDNNHandle_t model,
                   krDNNInferCtrl_t *ctrl);
// timeout 0 waits until the task is done.
int32_t krDNNWaitTaskDone(krDNNTask_t task, int32_t timeout_ms);
int32_t krDNNReleaseTask(krDNNTask_t task);
int32_t krDNNRelease(krDNNPackedHandle_t packed);

#ifdef __cplusplus
}
#endif

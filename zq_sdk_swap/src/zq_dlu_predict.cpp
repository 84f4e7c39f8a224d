// The inference engine: a feeder resizes frames into a ring of input slots, a
// runner thread infers into a ring of output sets, a post-processing thread
// turns them into result texts. Queues between them drop instead of blocking.
#include "zq_dlu_predict.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "log_ctrl.h"
#include "sdk_cmd.h"
#include "zq_dlu_post.h"

// Runtime failures go to standard output, naming the call.
#define DLU_ERROR(call, rc) printf("[DLU ERROR] %s, error code:%d\n", call " failed", (int)(rc))

namespace {

// Runs one model as a pipeline of two queues. zq_dlu_input_feed resizes a frame into an input slot
// and queues it; the runner infers it into an output set and, for the detectors, queues a job that
// points into that set; the post-processing thread turns the job into text for the callback. The
// counter post_done tells the runner which sets are free again. The calls go init, callback
// registration, start, feeding, stop, then zq_dlu_predict_unint.
constexpr int32_t kQueueWaitMs = 100;
// The picture size assumed until zq_dlu_predict_set_ori_hw gives the real one.
constexpr int32_t kDefaultWidth = 1920;
constexpr int32_t kDefaultHeight = 1080;
// Keeps the slot sizes within int32: 8192 x 8192 is 67,108,864 bytes of luma.
constexpr int32_t kMaxModelSide = 8192;
constexpr useconds_t kIdlePollUs = 20 * 1000;

// Declared ahead because the table s_dlu_algs takes the addresses of these functions.
void *thread_run_mobilenetv2(void *arg);
void *thread_run_yolov5(void *arg);
void *thread_run_personMultitask(void *arg);
void *thread_run_fcos(void *arg);
void *thread_yolov5_post_process(void *arg);
void *thread_personMultitask_post_process(void *arg);
void *thread_fcos_post_process(void *arg);

// What sets one model apart from another. The thresholds are copied into each PostProcessInfo_t
// job; they stay 0 for models whose path builds no such job.
struct zq_dlu_alg_t {
    int32_t alog_id;
    const char *model_file;
    mThreadBody runner;
    mThreadBody post;  // NULL: the runner reports itself
    float score_threshold;
    float nms_threshold;
    int32_t nms_top_k;
};

// A new model needs an entry here, and its post function must expect the record type that make_job
// builds for its id.
const zq_dlu_alg_t s_dlu_algs[] = {
    {ZQ_DLU_ALG_MOBILENETV2, "../model_zoom/mobilenetv2_224x224_nv12.bin", thread_run_mobilenetv2, nullptr, 0, 0, 0},
    {ZQ_DLU_ALG_YOLOV5, "../model_zoom/yolov5_672x672_nv12.bin", thread_run_yolov5, thread_yolov5_post_process,
     0.3f, 0.45f, 500},
    {ZQ_DLU_ALG_PERSON_MULTITASK, "../model_zoom/personMultitask.krm", thread_run_personMultitask,
     thread_personMultitask_post_process, 0, 0, 0},
    {ZQ_DLU_ALG_FCOS, "../model_zoom/fcos_512x512_nv12.bin", thread_run_fcos, thread_fcos_post_process, 0.5f, 0.6f,
     500},
};

// The result points into a static table and stays valid for the whole run; an unknown id gives
// nullptr, which each caller has to handle.
const zq_dlu_alg_t *find_alg(int32_t alog_id) {
    for (const auto &alg : s_dlu_algs)
        if (alg.alog_id == alog_id) return &alg;
    return nullptr;
}

// The picture size may be set by the solution while a runner reads it.
int32_t load_i32(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// Keeps a single value whole for a concurrent load_i32. Relaxed order says nothing about other
// memory, so it cannot be used to publish further data along with the size.
void store_i32(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Runs on the worker thread that made the text. The text is valid only during the call: run_post
// frees it afterwards and the mobilenetv2 runner reuses its buffer, so a callback that needs it
// longer must copy it.
void deliver(zq_dlu_handle_t *handle, const char *text) {
    if (handle->callback)
        handle->callback(text, handle->user);
    else
        ZQ_LOGI("%s", text);
}

// ---- model information (diagnostic only) ----

void print_shape(const krDNNShape_t &shape) {
    // The count comes from the runtime, so it is clamped to 0..KR_DNN_MAX_DIMS before it bounds
    // the reads of dims.
    const int32_t n = shape.dim_count < 0 ? 0 : (shape.dim_count > KR_DNN_MAX_DIMS ? KR_DNN_MAX_DIMS : shape.dim_count);
    for (int32_t d = 0; d < n; ++d) printf("%d, ", shape.dims[d]);
}

// head is itself the printf format: it must take exactly three ints (index, layout, type) and end
// with the parenthesis that is closed here.
void print_tensor(const char *head, int32_t index, const krDNNTensorProperties_t &p) {
    printf(head, index, p.layout, p.type);
    print_shape(p.valid_shape);
    printf("), ");
    printf("alignedShape:(");
    print_shape(p.aligned_shape);
    printf(")\n");
}

// Describes only the first model in the package, the same one create_resources picks. An error
// just ends the printout, since nothing is returned that could stop the creation.
void print_model_info(krDNNPackedHandle_t packed) {
    const char **names = nullptr;
    int32_t count = 0;
    int32_t rc = krDNNGetModelNameList(&names, &count, packed);
    if (rc != 0) return (void)DLU_ERROR("krDNNGetModelNameList", rc);
    if (count < 1) return (void)printf("Modle count <= 0\n");
    krDNNHandle_t model = nullptr;
    rc = krDNNGetModelHandle(&model, packed, names[0]);
    if (rc != 0) return (void)DLU_ERROR("krDNNGetModelHandle", rc);
    printf("Model info:\nmodel_name: %s\n", names[0]);
    int32_t inputs = 0, outputs = 0;
    rc = krDNNGetInputCount(&inputs, model);
    if (rc != 0) return (void)DLU_ERROR("krDNNGetInputCount", rc);
    rc = krDNNGetOutputCount(&outputs, model);
    if (rc != 0) return (void)DLU_ERROR("krDNNGetOutputCount", rc);
    printf("Input count: %d\n", inputs);
    for (int32_t i = 0; i < inputs; ++i) {
        krDNNTensorProperties_t p = {};
        rc = krDNNGetInputTensorProperties(&p, model, i);
        if (rc != 0) return (void)DLU_ERROR("krDNNGetInputTensorProperties", rc);
        print_tensor("input[%d]: tensorLayout: %d tensorType: %d validShape:(", i, p);
    }
    printf("Output count: %d\n", outputs);
    for (int32_t i = 0; i < outputs; ++i) {
        krDNNTensorProperties_t p = {};
        rc = krDNNGetOutputTensorProperties(&p, model, i);
        if (rc != 0) return (void)DLU_ERROR("krDNNGetOutputTensorProperties", rc);
        print_tensor("Output[%d]: tensorLayout: %d tensorType: %d validShape:(", i, p);
    }
}

// ---- release, shared by a failed creation and by destruction ----

// Jobs the post-processing thread never took: ours to free. They point into
// output sets that their runner gave back when it ended, so none may survive
// into a restart.
void drop_queued_jobs(zq_dlu_handle_t *handle) {
    // A wait of 0 ms makes this a plain drain that ends when the queue is empty. The threads must
    // have ended before, or the runner could add another job behind it.
    void *job = nullptr;
    while (mQueueDequeueTimed(&handle->m_post_queue, 0, &job) == 0) free(job);
}


// Frees the input slots, the queues and the runtime's handle, whatever of them
// exists; gives the result of krDNNRelease. Safe to repeat.
int32_t release_resources(zq_dlu_handle_t *handle) {
    // The context comes from calloc, so a null address marks a plane that was never allocated.
    // That lets the same code clean up after a creation that stopped half way.
    for (auto &slot : handle->input_tensor) {
        int32_t rc0 = 0, rc1 = 0;
        if (slot.mem[0].vir_addr) rc0 = krSysFreeMem(&slot.mem[0]);
        if (slot.mem[1].vir_addr) rc1 = krSysFreeMem(&slot.mem[1]);
        if (rc0 != 0 || rc1 != 0) ZQ_LOGE("input data free failed");
    }
    // The queued jobs are separate malloc blocks and must be freed before their queue goes.
    // Entries of the input queue point into the context's own slots, so that queue needs no such
    // step.
    if (handle->m_post_queue.created) {
        drop_queued_jobs(handle);
        mQueueDestroy(&handle->m_post_queue);
    }
    if (handle->m_input_queue.created) mQueueDestroy(&handle->m_input_queue);
    if (handle->packed_dnn_handle) {
        int32_t rc = krDNNRelease(handle->packed_dnn_handle);
        // The handle stays set when the runtime refuses, so a later call can try the release
        // again.
        if (rc != 0) {
            DLU_ERROR("krDNNRelease", rc);
            return rc;
        }
        handle->packed_dnn_handle = nullptr;
        handle->dnn_handle = nullptr;
    }
    return 0;
}

// ---- output sets of a runner ----

struct OutputSets {
    // The destructor frees only this array of descriptors. The tensor memory behind them comes
    // from krSysAllocCachedMem and has to go back through free_output_sets first.
    std::unique_ptr<krDNNTensor[]> tensors;  // sets x count, zero-filled
    int32_t sets = 0;
    int32_t count = 0;
    // The sets lie one after another in a single array: with 3 outputs per set, set 2 begins at
    // tensor 6.
    krDNNTensor *set(int32_t w) { return &tensors[size_t(w) * size_t(count)]; }
};

// Stops at the first failure and leaves the tensors allocated so far in place; prepare_outputs
// then frees them by their non-null addresses.
int32_t prepare_output_tensor(zq_dlu_handle_t *handle, krDNNTensor *set, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t rc = krDNNGetOutputTensorProperties(&set[i].props, handle->dnn_handle, i);
        if (rc != 0) {
            DLU_ERROR("krDNNGetOutputTensorProperties", rc);
            return rc;
        }
        // Checked before the cast below, which would turn a negative size into a huge unsigned
        // one.
        if (set[i].props.aligned_byte_size <= 0) {
            DLU_ERROR("krDNNGetOutputTensorProperties", KR_DNN_ERR_PARAM);
            return KR_DNN_ERR_PARAM;
        }
        rc = krSysAllocCachedMem(&set[i].mem[0], uint32_t(set[i].props.aligned_byte_size));
        if (rc != 0) {
            DLU_ERROR("krSysAllocCachedMem", rc);
            return rc;
        }
    }
    return 0;
}

void free_output_sets(OutputSets &out, const char *fail_text) {
    for (int32_t w = 0; w < out.sets; ++w) {
        krDNNTensor *set = out.set(w);
        for (int32_t i = 0; i < out.count; ++i) {
            // A null address is a tensor that preparation never reached, because the array starts
            // zero-filled.
            if (!set[i].mem[0].vir_addr) continue;
            int32_t rc = krSysFreeMem(&set[i].mem[0]);
            if (rc != 0) {
                DLU_ERROR("krSysFreeMem", rc);
                if (fail_text) printf("%s\n", fail_text);
                break;  // skip the rest of this set
            }
        }
    }
}

// Gets the output count and allocates the sets; false when the runner must end.
bool prepare_outputs(zq_dlu_handle_t *handle, int32_t sets, OutputSets *out) {
    int32_t count = 0;
    int32_t rc = krDNNGetOutputCount(&count, handle->dnn_handle);
    if (rc != 0 || count < 1 || count > 64) {
        DLU_ERROR("krDNNGetOutputCount", rc != 0 ? rc : KR_DNN_ERR_PARAM);
        printf("prepare model output tensor failed\n");
        return false;
    }
    // The trailing parentheses zero the array; free_output_sets depends on that to tell allocated
    // tensors from untouched ones. With nothrow, running out of memory ends the runner instead of
    // throwing out of the thread.
    out->tensors.reset(new (std::nothrow) krDNNTensor[size_t(sets) * size_t(count)]());
    if (!out->tensors) {
        printf("prepare model output tensor failed\n");
        return false;
    }
    // Set before the first allocation, so that a failure in the loop below can free across all
    // sets.
    out->sets = sets;
    out->count = count;
    for (int32_t w = 0; w < sets; ++w) {
        if (prepare_output_tensor(handle, out->set(w), count) != 0) {
            printf("prepare model output tensor failed\n");
            // Unlike a bare exit, give back what was allocated so far.
            free_output_sets(*out, nullptr);
            return false;
        }
    }
    return true;
}

// One inference of the input into output set `set`; 0, or the failed call's code.
int32_t infer_once(zq_dlu_handle_t *handle, krDNNTensor *input, krDNNTensor *set, int32_t count) {
    int32_t rc = krSysFlushMem(&input->mem[0], KR_SYS_MEM_CLEAN);
    if (rc != 0) {
        DLU_ERROR("krSysFlushMem", rc);
        return rc;
    }
    krDNNInferCtrl_t ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    krDNNTask_t task = nullptr;
    krDNNTensor *outputs = set;
    rc = krDNNInfer(&task, &outputs, input, handle->dnn_handle, &ctrl);
    if (rc != 0) {
        DLU_ERROR("krDNNInfer", rc);
        return rc;
    }
    rc = krDNNWaitTaskDone(task, 0);
    if (rc != 0) {
        DLU_ERROR("krDNNWaitTaskDone", rc);
    } else {
        // The outputs are cached memory written by the accelerator. Without invalidating, the CPU
        // could read stale cache lines left from an earlier inference into the same set.
        for (int32_t i = 0; i < count; ++i) {
            rc = krSysFlushMem(&set[i].mem[0], KR_SYS_MEM_INVALIDATE);
            if (rc != 0) {
                DLU_ERROR("krSysFlushMem", rc);
                break;
            }
        }
    }
    // The task goes back even when waiting failed, so the runtime does not keep it.
    int32_t rc_release = krDNNReleaseTask(task);
    if (rc_release != 0) DLU_ERROR("krDNNReleaseTask", rc_release);
    // The first failure is the one reported, but a failed release alone also makes the inference
    // count as failed.
    return rc != 0 ? rc : rc_release;
}

// Builds the job record of one inference; NULL when out of memory.
void *make_job(zq_dlu_handle_t *handle, const zq_dlu_alg_t *alg, krDNNTensor *set) {
    // The person record takes the model handle and no thresholds. Both records come from malloc
    // unzeroed, so a field added to either type must be assigned here. The job only points to the
    // output set, which therefore has to stay untouched until run_post has counted the job as
    // done.
    if (handle->alog_id == ZQ_DLU_ALG_PERSON_MULTITASK) {
        auto *job = static_cast<PersonPostProcessInfo_t *>(malloc(sizeof(PersonPostProcessInfo_t)));
        if (!job) return nullptr;
        job->model_height = handle->model_height;
        job->model_width = handle->model_width;
        job->ori_height = load_i32(&handle->ori_height);
        job->ori_width = load_i32(&handle->ori_width);
        job->output_tensor = set;
        job->dnn_handle = handle->dnn_handle;
        return job;
    }
    auto *job = static_cast<PostProcessInfo_t *>(malloc(sizeof(PostProcessInfo_t)));
    if (!job) return nullptr;
    job->model_height = handle->model_height;
    job->model_width = handle->model_width;
    job->ori_height = load_i32(&handle->ori_height);
    job->ori_width = load_i32(&handle->ori_width);
    job->score_threshold = alg->score_threshold;
    job->nms_threshold = alg->nms_threshold;
    job->nms_top_k = alg->nms_top_k;
    job->scale_mode = 0;
    job->output_tensor = set;
    return job;
}

// The runner of the models with a post-processing thread.
void run_detector(mThread_t *thread, const char *name) {
    mThreadSetName(thread, name);
    auto *handle = static_cast<zq_dlu_handle_t *>(thread->user);
    const zq_dlu_alg_t *alg = find_alg(handle->alog_id);
    OutputSets out;
    if (!alg || !prepare_outputs(handle, ZQ_DLU_OUTPUT_SETS, &out)) return;
    // Sets of the jobs handed on, oldest first; the last (handed - done) of them
    // are still queued or in post-processing. At most 3 + 1 of 5, so a free one exists.
    int32_t handed_sets[ZQ_DLU_OUTPUT_SETS] = {};
    uint32_t handed = 0;
    auto in_use = [&](int32_t set_index) {
        // The acquire pairs with the release in run_post: once a job counts as done, its reads of
        // the set are over. With handed = 7 and 5 done, 2 are pending, and the loop looks at
        // entries 6 % 5 = 1 and 5 % 5 = 0.
        const uint32_t pending = handed - __atomic_load_n(&handle->post_done, __ATOMIC_ACQUIRE);
        for (uint32_t j = 1; j <= pending && j <= ZQ_DLU_OUTPUT_SETS; ++j)
            if (handed_sets[(handed - j) % ZQ_DLU_OUTPUT_SETS] == set_index) return true;
        return false;
    };
    int32_t w = 0;
    while (thread->run.load() == 1) {
        void *item = nullptr;
        // The wait is limited so that a stop request is noticed within about kQueueWaitMs even
        // when no frames arrive.
        if (mQueueDequeueTimed(&handle->m_input_queue, kQueueWaitMs, &item) != 0) continue;
        // After dropped results the ring can come round to a set a queued job
        // still refers to: skip it rather than overwrite what is being read.
        for (int32_t tries = 0; tries < ZQ_DLU_OUTPUT_SETS && in_use(w); ++tries) w = (w + 1) % ZQ_DLU_OUTPUT_SETS;
        krDNNTensor *set = out.set(w);
        if (infer_once(handle, static_cast<krDNNTensor *>(item), set, out.count) != 0) {
            // No more inferences. Queued jobs still point into the output sets,
            // so they are given back only once stop has ended the post-processing.
            while (thread->run.load() == 1) usleep(kIdlePollUs);
            free_output_sets(out, nullptr);
            return;
        }
        // Tested before the job is built, so a dropped result costs no allocation. The inference
        // is lost, but the runner never waits for slow post-processing.
        if (mQueueIsFull(&handle->m_post_queue)) {
            ZQ_LOGI("post process queue full, skip it");
        } else {
            void *job = make_job(handle, alg, set);
            if (!job) {
                ZQ_LOGE("Failed to allocate memory for post_info");
            } else if (mQueueEnqueue(&handle->m_post_queue, job) != 0) {
                // The queue did not take the job, so it is still owned here.
                free(job);
            } else {
                // Recorded only after the queue has accepted the job, because dropped ones never
                // raise post_done. The post thread may finish the job before this line, which does
                // no harm: in_use runs on this same thread and sees handed already raised.
                handed_sets[handed % ZQ_DLU_OUTPUT_SETS] = w;
                ++handed;
            }
        }
        w = (w + 1) % ZQ_DLU_OUTPUT_SETS;
    }
    // Reached once run is cleared. zq_dlu_predict_stop ends the post-processing thread first, so
    // no job is still being decoded from these sets.
    free_output_sets(out, nullptr);
    mThreadFinish(thread);
}

void *thread_run_yolov5(void *arg) {
    run_detector(static_cast<mThread_t *>(arg), "thread_run_yolov5");
    return nullptr;
}

void *thread_run_personMultitask(void *arg) {
    run_detector(static_cast<mThread_t *>(arg), "thread_run_personMultitask");
    return nullptr;
}

void *thread_run_fcos(void *arg) {
    run_detector(static_cast<mThread_t *>(arg), "thread_run_fcos");
    return nullptr;
}

void *thread_run_mobilenetv2(void *arg) {
    auto *thread = static_cast<mThread_t *>(arg);
    mThreadSetName(thread, "thread_run_mobilenetv2");
    auto *handle = static_cast<zq_dlu_handle_t *>(thread->user);
    OutputSets out;
    // One set is enough, because this runner reads the scores itself before it starts the next
    // inference.
    if (!prepare_outputs(handle, 1, &out)) return nullptr;
    krDNNTensor *set = out.set(0);
    const krDNNShape_t &shape = set[0].props.valid_shape;
    int64_t n = 1;
    // Multiplies dimensions 1 to 3 and counts absent ones as 1, so the shapes {1, 1000} and {1,
    // 1000, 1, 1} both give 1000 scores.
    for (int32_t d = 1; d <= 3; ++d) n *= d < shape.dim_count ? shape.dims[d] : 1;
    // Never read past the block, whatever the shape claims.
    if (n < 0 || n * int64_t(sizeof(float)) > int64_t(set[0].mem[0].size)) n = set[0].mem[0].size / sizeof(float);
    char text[128];
    while (thread->run.load() == 1) {
        void *item = nullptr;
        if (mQueueDequeueTimed(&handle->m_input_queue, kQueueWaitMs, &item) != 0) continue;
        if (infer_once(handle, static_cast<krDNNTensor *>(item), set, out.count) != 0) {
            // No other thread reads this set, so it can be freed at once, unlike in run_detector.
            free_output_sets(out, "output data free failed");
            return nullptr;
        }
        const float *scores = static_cast<const float *>(set[0].mem[0].vir_addr);
        int32_t best = 0;
        // Starting at 0 with a strict comparison, equal scores keep the lowest id, and when no
        // score is above 0 the report is id=0, score=0.000.
        float max = 0.0f;
        for (int64_t i = 0; i < n; ++i) {
            if (scores[i] > max) {
                max = scores[i];
                best = int32_t(i);
            }
        }
        // A bare "key": value pair without braces, since zq_dlu_predict_general_result_handle puts
        // the object around it. Even the largest float with three decimals fits into the 128
        // bytes.
        snprintf(text, sizeof text, "\"mobilenetv2_result\": \"id=%d, score=%.3f\"", best, max);
        deliver(handle, text);
    }
    free_output_sets(out, "output data free failed");
    mThreadFinish(thread);
    return nullptr;
}

// ---- post-processing threads ----

char *yolov5_post(void *job) { return Yolov5PostProcess(static_cast<PostProcessInfo_t *>(job)); }
char *fcos_post(void *job) { return FcosPostProcess(static_cast<PostProcessInfo_t *>(job)); }
// Queue entries are untyped, so the cast must match make_job: this record type is built only for
// ZQ_DLU_ALG_PERSON_MULTITASK.
char *person_post(void *job) { return PersonPostProcess(static_cast<PersonPostProcessInfo_t *>(job)); }

// A dequeued job belongs to this thread, which frees it whether or not there was a result. Jobs
// still queued when run is cleared are left for zq_dlu_predict_stop to free.
void run_post(mThread_t *thread, const char *name, char *(*post)(void *job)) {
    mThreadSetName(thread, name);
    auto *handle = static_cast<zq_dlu_handle_t *>(thread->user);
    while (thread->run.load() == 1) {
        void *job = nullptr;
        if (mQueueDequeueTimed(&handle->m_post_queue, kQueueWaitMs, &job) != 0) continue;
        char *text = post(job);
        if (text) {
            deliver(handle, text);
            free(text);
        }
        free(job);
        // Must come after the last access to the output set, because the runner may overwrite the
        // set from here on; FcosPostProcess even writes into it. It also counts jobs that gave no
        // text, or their sets would look busy for good.
        __atomic_add_fetch(&handle->post_done, 1, __ATOMIC_RELEASE);
    }
    mThreadFinish(thread);
}

void *thread_yolov5_post_process(void *arg) {
    run_post(static_cast<mThread_t *>(arg), "thread_yolov5_post_process", yolov5_post);
    return nullptr;
}

void *thread_personMultitask_post_process(void *arg) {
    run_post(static_cast<mThread_t *>(arg), "thread_personMultitask_post_process", person_post);
    return nullptr;
}

void *thread_fcos_post_process(void *arg) {
    run_post(static_cast<mThread_t *>(arg), "thread_fcos_post_process", fcos_post);
    return nullptr;
}

// Steps 2 and 4 to 8 of creation; a failure leaves what was acquired in the
// context for release_resources.
bool create_resources(zq_dlu_handle_t *handle, const char *model_file) {
    const char *files[1] = {model_file};
    int32_t rc = krDNNInitializeFromFiles(&handle->packed_dnn_handle, files, 1);
    if (rc != 0) {
        // Makes sure release_resources does not hand the runtime a handle from a failed load.
        handle->packed_dnn_handle = nullptr;
        DLU_ERROR("krDNNInitializeFromFiles", rc);
        return false;
    }
    print_model_info(handle->packed_dnn_handle);

    const char **names = nullptr;
    int32_t count = 0;
    rc = krDNNGetModelNameList(&names, &count, handle->packed_dnn_handle);
    if (rc != 0) {
        DLU_ERROR("krDNNGetModelNameList", rc);
        return false;
    }
    if (count < 1 || !names || !names[0]) {
        printf("Modle count <= 0\n");
        return false;
    }
    ZQ_LOGI("model_name_list[0]:%s\n", names[0]);

    krDNNHandle_t model = nullptr;
    rc = krDNNGetModelHandle(&model, handle->packed_dnn_handle, names[0]);
    if (rc != 0) {
        DLU_ERROR("krDNNGetModelHandle", rc);
        return false;
    }
    handle->dnn_handle = model;
    ZQ_LOGI("packed_dnn_handle: %p, dnn_handle: %p", handle->packed_dnn_handle, handle->dnn_handle);
    ZQ_LOGI("Model info:\nmodel_name: %s\n", names[0]);

    krDNNTensorProperties_t props = {};
    rc = krDNNGetInputTensorProperties(&props, model, 0);
    if (rc != 0) {
        DLU_ERROR("krDNNGetInputTensorProperties", rc);
        return false;
    }
    // The slots are sized from these; refuse what would overflow or cannot be NV12.
    const int32_t w = props.valid_shape.dim_count >= 4 ? props.valid_shape.dims[3] : 0;
    // The dimensions are read in the order batch, channels, height, width. A shape with fewer than
    // four gives 0 here and is refused by the next test.
    const int32_t h = props.valid_shape.dim_count >= 4 ? props.valid_shape.dims[2] : 0;
    if (w < 2 || h < 2 || w > kMaxModelSide || h > kMaxModelSide) {
        DLU_ERROR("krDNNGetInputTensorProperties", KR_DNN_ERR_PARAM);
        return false;
    }
    handle->model_width = w;
    handle->model_height = h;
    handle->ori_width = kDefaultWidth;
    handle->ori_height = kDefaultHeight;

    // If the second queue fails, the first already exists; release_resources finds it by its
    // created flag.
    if (mQueueCreate(&handle->m_input_queue, ZQ_DLU_INPUT_QUEUE_SIZE) != 0 ||
        mQueueCreate(&handle->m_post_queue, ZQ_DLU_POST_QUEUE_SIZE) != 0) {
        ZQ_LOGE("mQueueCreate failed");
        return false;
    }
    handle->input_index = 0;

    for (auto &slot : handle->input_tensor) {
        rc = krSysAllocCachedMem(&slot.mem[0], uint32_t(w * h));
        // NV12 chroma has half as many bytes as luma: a 672x672 model takes 451,584 bytes for
        // plane 0 and 225,792 for plane 1. It is tried only if the luma plane succeeded.
        if (rc == 0) rc = krSysAllocCachedMem(&slot.mem[1], uint32_t(w * h / 2));
        if (rc != 0) {
            DLU_ERROR("krSysAllocCachedMem", rc);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

const char *zq_dlu_model_file(int32_t alg_id) {
    const zq_dlu_alg_t *alg = find_alg(alg_id);
    return alg ? alg->model_file : nullptr;
}

zq_dlu_handle_t *zq_dlu_sample_init(int32_t alg_id) {
    const zq_dlu_alg_t *alg = find_alg(alg_id);
    if (!alg) {
        ZQ_LOGE("unsupport alog id");
        return nullptr;
    }
    return zq_dlu_predict_init(alg->model_file, alg_id);
}

zq_dlu_handle_t *zq_dlu_predict_init(const char *model_file, int32_t alg_id) {
    if (!model_file) return nullptr;
    // The zero fill matters: release_resources takes every zero field as something not acquired
    // yet.
    auto *handle = static_cast<zq_dlu_handle_t *>(calloc(1, sizeof(zq_dlu_handle_t)));
    if (!handle) {
        ZQ_LOGE("Failed to allocate memory for dlu handle");
        return nullptr;
    }
    handle->alog_id = alg_id;
    ZQ_LOGI("model_file_name:%s\n", model_file);
    if (!create_resources(handle, model_file)) {
        release_resources(handle);
        free(handle);
        return nullptr;
    }
    return handle;
}

// Takes effect with the next job make_job builds; jobs already queued keep the size they were
// given.
int32_t zq_dlu_predict_set_ori_hw(zq_dlu_handle_t *handle, int32_t width, int32_t height) {
    if (!handle) return 0;
    store_i32(&handle->ori_width, width);
    store_i32(&handle->ori_height, height);
    return 0;
}

// user is kept as a bare pointer and passed along with each result, so what it points to must live
// until the callback is unregistered or the threads have stopped.
int32_t zq_dlu_predict_callback_register(zq_dlu_handle_t *handle, zq_dlu_result_callback_t callback, void *user) {
    if (!handle) return 0;
    handle->callback = callback;
    handle->user = user;
    return 0;
}

int32_t zq_dlu_predict_callback_unregister(zq_dlu_handle_t *handle) {
    if (!handle) return 0;
    handle->callback = nullptr;
    handle->user = nullptr;
    ZQ_LOGI("ok!");
    return 0;
}

int32_t zq_dlu_predict_start(zq_dlu_handle_t *handle) {
    if (!handle) return 0;
    const zq_dlu_alg_t *alg = find_alg(handle->alog_id);
    if (!alg) return 0;
    // Set before the thread starts, because the runner reads its context from user as one of its
    // first steps.
    handle->run_thread.user = handle;
    if (mThreadStart(alg->runner, &handle->run_thread, 0) != 0) ZQ_LOGE("mThreadStart failed");
    // A model without a post function reports from its runner, so no second thread is started for
    // it.
    if (alg->post) {
        handle->post_thread.user = handle;
        if (mThreadStart(alg->post, &handle->post_thread, 0) != 0) ZQ_LOGE("mThreadStart failed");
    }
    return 0;
}

// Call it from one thread at a time: input_index and the slot it selects are used without a lock.
// A frame that finds the queue full is dropped with result 0; only a failed runtime call gives a
// nonzero code.
int32_t zq_dlu_input_feed(zq_dlu_handle_t *handle, const kr_image_addr_t *frame) {
    if (!handle || !frame) return 0;
    // An early way out that saves the resize when the result could not be queued anyway.
    if (mQueueIsFull(&handle->m_input_queue)) return 0;

    const uint32_t height = frame->height, stride = frame->stride;
    krDNNTensor src;
    memset(&src, 0, sizeof src);
    src.mem[0].phy_addr = frame->phy_addr[0];
    src.mem[0].vir_addr = frame->vir_addr[0];
    src.mem[0].size = height * stride;
    src.mem[1].phy_addr = frame->phy_addr[1];
    src.mem[1].vir_addr = frame->vir_addr[1];
    // The chroma plane has half the rows at the same stride: 1080 rows of 1920 bytes give
    // 2,073,600 bytes of luma and 1,036,800 of chroma.
    src.mem[1].size = height * stride / 2;
    const int32_t src_dims[4] = {1, 3, int32_t(height), int32_t(stride)};
    src.props.valid_shape.dim_count = src.props.aligned_shape.dim_count = 4;
    memcpy(src.props.valid_shape.dims, src_dims, sizeof src_dims);
    memcpy(src.props.aligned_shape.dims, src_dims, sizeof src_dims);
    src.props.layout = KR_DNN_LAYOUT_NCHW;
    src.props.type = KR_DNN_TYPE_NV12;

    // The queue carries a pointer to this slot, not a copy, so the slot belongs to the runner once
    // it is queued.
    krDNNTensor *dst = &handle->input_tensor[handle->input_index];
    const int32_t dst_dims[4] = {1, 3, handle->model_height, handle->model_width};
    dst->props.valid_shape.dim_count = dst->props.aligned_shape.dim_count = 4;
    memcpy(dst->props.valid_shape.dims, dst_dims, sizeof dst_dims);
    memcpy(dst->props.aligned_shape.dims, dst_dims, sizeof dst_dims);
    dst->props.layout = KR_DNN_LAYOUT_NCHW;
    dst->props.type = KR_DNN_TYPE_NV12;

    krDNNResizeCtrl_t ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    krDNNTask_t task = nullptr;
    int32_t rc = krDNNResize(&task, dst, &src, nullptr, &ctrl);
    if (rc != 0) {
        DLU_ERROR("krDNNResize", rc);
        return rc;
    }
    rc = krDNNWaitTaskDone(task, 0);
    if (rc != 0) {
        DLU_ERROR("krDNNWaitTaskDone", rc);
        // The task still goes back to the runtime.
        krDNNReleaseTask(task);
        return rc;
    }
    rc = krDNNReleaseTask(task);
    if (rc != 0) {
        DLU_ERROR("krDNNReleaseTask", rc);
        return rc;
    }
    if (mQueueEnqueueEx(&handle->m_input_queue, dst) != 0) {
        ZQ_LOGI("m_input_queue full, skip it");
        return 0;
    }
    // Moves on only after the slot was queued; a frame that failed or was dropped leaves its slot
    // to be filled again by the next one.
    handle->input_index = (handle->input_index + 1) % ZQ_DLU_INPUT_SLOTS;
    return 0;
}

int32_t zq_dlu_predict_stop(zq_dlu_handle_t *handle) {
    if (!handle) return 0;
    // The order matters: the runner frees its output sets as it ends, while a job in
    // post-processing still reads them, so the post-processing thread has to end first.
    mThreadStop(&handle->post_thread);
    mThreadStop(&handle->run_thread);
    // Both threads are gone: a restarted runner begins with fresh output sets
    // and counts its jobs from zero again.
    if (handle->m_post_queue.created) drop_queued_jobs(handle);
    // A new runner starts with handed = 0. If post_done stayed at 5, the difference would wrap to
    // 4,294,967,291 pending jobs and in_use would take free sets for busy ones.
    __atomic_store_n(&handle->post_done, 0, __ATOMIC_RELEASE);
    return 0;
}

// Stop must come first, because the threads work on the queues and memory released here.
int32_t zq_dlu_predict_unint(zq_dlu_handle_t *handle) {
    if (!handle) return 0;
    int32_t rc = release_resources(handle);
    // The context is kept when the runtime refuses the release, so the caller still has a valid
    // handle to try again with.
    if (rc != 0) return rc;
    free(handle);
    ZQ_LOGI("ok!");
    return 0;
}

// Has the signature of a result callback, so it can be registered directly; user then points to
// the int32 pipeline number, and NULL means pipeline 0. The text must be a bare "key": value
// fragment, as it is placed inside an object here.
int32_t zq_dlu_predict_general_result_handle(const char *text, void *user) {
    if (!text) return -1;
    const int32_t pipeline = user ? *static_cast<const int32_t *>(user) : 0;
    // Room for the prefix with any int32 pipeline number, the closing brace and the NUL.
    const size_t size = strlen(text) + 48;
    // The fixed part needs 22 characters up to the number, at most 11 for the number, then comma,
    // brace and NUL: 36 of the 48 spare bytes.
    char *msg = static_cast<char *>(malloc(size));
    if (!msg) {
        ZQ_LOGE("Failed to allocate memory for ws_msg");
        return -1;
    }
    snprintf(msg, size, "{\"kind\":3, \"pipeline\":%d,%s}", pipeline, text);
    int32_t rc = sdk_cmd_impl(SDK_CMD_WEBSOCKET_SEND_MESSAGE, msg);
    // The message is freed as soon as the command returns, so its handler must not hold on to the
    // pointer.
    free(msg);
    return rc;
}

}  // extern "C"

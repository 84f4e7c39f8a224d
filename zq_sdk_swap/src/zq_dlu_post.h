// Post-processing of the detector and person models: one inference's output
// set in, a JSON fragment for the web page out.
#pragma once

#include "zq_dlu_predict.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each gives a NUL-terminated text allocated with malloc (the caller frees it),
// or NULL when there is no result (invalid job, out of memory).
// Neither changes the job; FcosPostProcess stores the sigmoid of every
// centerness value back into the centerness tensors.
char *Yolov5PostProcess(PostProcessInfo_t *post_info);
char *FcosPostProcess(PostProcessInfo_t *post_info);
char *PersonPostProcess(PersonPostProcessInfo_t *post_info);

#ifdef __cplusplus
}
#endif

// The configuration record to and from JSON through the key tables, against
// the same conversion written out by hand with cJSON calls (the baseline).
#include <benchmark/benchmark.h>

#include <cJSON.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zq_cfg.h"

namespace {

// mkdtemp overwrites the six X characters in place, so this has to be a writable array and not a
// pointer to a literal. The path is absolute, so remove_scratch still finds the folder after the
// working directory has moved into it.
char s_scratch[] = "/tmp/zq_cfg_bench.XXXXXX";

void remove_scratch()
{
    std::error_code ignored;
    // The error_code overload reports failure through its argument instead of throwing, which
    // matters in a handler that runs at exit.
    std::filesystem::remove_all(s_scratch, ignored);
}

void load_defaults()
{
    // Only the record is wanted; the defaults' save is aimed at a scratch folder.
    static bool done = false;
    if (!done) {
        // Each step needs the one before it, and the chain stops at the first failure. Ending up
        // in bin, one level below the scratch folder, means that a relative path that climbs one
        // level still lands inside it.
        if (mkdtemp(s_scratch) && chdir(s_scratch) == 0 && mkdir("bin", 0755) == 0 && chdir("bin") == 0) {
            atexit(remove_scratch);
            zq_cfg_load_default_config();
        }
        // Set on either outcome: a filled-in template no longer ends in XXXXXX, so a second
        // mkdtemp on it would fail.
        done = true;
    }
}

cJSON *pipeline_to_json(const pipeline_cfg_t &p)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "sensor_name", cJSON_CreateString(p.sensor_name));
    // The cast to unsigned turns a negative value into that value plus 2^32, so -1 would be
    // written as 4294967295.
    cJSON_AddItemToObject(o, "venc_bitrate", cJSON_CreateNumber((uint32_t)p.venc_bitrate));
    cJSON_AddItemToObject(o, "alog_id", cJSON_CreateNumber((uint32_t)p.alog_id));
    return o;
}

char *handwritten_to_text(const zq_config_t &c)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "solution_id", cJSON_CreateNumber((uint32_t)c.solution_id));
    cJSON_AddItemToObject(root, "solution_id_comment", cJSON_CreateString(c.solution_id_comment));
    cJSON_AddItemToObject(root, "alog_id_comment", cJSON_CreateString(c.alog_id_comment));
    cJSON_AddItemToObject(root, "disp_dev", cJSON_CreateNumber((uint32_t)c.disp_dev));
    cJSON *ipc = cJSON_CreateObject();
    cJSON_AddItemToObject(ipc, "pipeline_num", cJSON_CreateNumber((uint32_t)c.ipc_solution.pipeline_num));
    cJSON *pipelines = cJSON_CreateArray();
    // Writes every element of the fixed array whatever pipeline_num says; the count and the list
    // are independent in the text.
    for (const pipeline_cfg_t &p : c.ipc_solution.pipelines) {
        cJSON_AddItemToArray(pipelines, pipeline_to_json(p));
    }
    cJSON_AddItemToObject(ipc, "pipelines", pipelines);
    cJSON_AddItemToObject(root, "ipc_solution", ipc);
    cJSON *usb = cJSON_CreateObject();
    cJSON_AddItemToObject(usb, "pipeline", pipeline_to_json(c.usb_cam_solution.pipeline));
    cJSON_AddItemToObject(root, "usb_cam_solution", usb);
    cJSON *box = cJSON_CreateObject();
    cJSON_AddItemToObject(box, "box_chns", cJSON_CreateNumber((uint32_t)c.box_solution.box_chns));
    cJSON_AddItemToObject(box, "venc_bitrate", cJSON_CreateNumber((uint32_t)c.box_solution.venc_bitrate));
    cJSON_AddItemToObject(box, "alog_id", cJSON_CreateNumber((uint32_t)c.box_solution.alog_id));
    cJSON_AddItemToObject(root, "box_solution", box);
    char *text = cJSON_Print(root);
    // Each add handed its item over to the parent, so deleting the root frees the whole tree. The
    // printed text is a separate allocation that the caller frees.
    cJSON_Delete(root);
    return text;
}

void int_from(const cJSON *o, const char *key, int32_t *out)
{
    // cJSON returns null for a null object as well as for a missing key, and the type check
    // rejects null. A missing section therefore leaves the field at its old value.
    const cJSON *item = cJSON_GetObjectItem(o, key);
    if (cJSON_IsNumber(item)) {
        *out = item->valueint;
    }
}

void text_from(const cJSON *o, const char *key, char *out, size_t size)
{
    const cJSON *item = cJSON_GetObjectItem(o, key);
    // The strict comparison keeps room for the terminator: a 16-byte field takes at most 15
    // characters. Longer text is skipped whole, not cut.
    if (cJSON_IsString(item) && strlen(item->valuestring) < size) {
        strcpy(out, item->valuestring);
    }
}

void pipeline_from(const cJSON *o, pipeline_cfg_t *p)
{
    if (!cJSON_IsObject(o)) {
        return;
    }
    text_from(o, "sensor_name", p->sensor_name, sizeof(p->sensor_name));
    int_from(o, "venc_bitrate", &p->venc_bitrate);
    int_from(o, "alog_id", &p->alog_id);
}

void handwritten_from_text(const char *text, zq_config_t *c)
{
    // Text that does not parse gives a null root; every lookup below then finds nothing and the
    // record stays as it was.
    cJSON *root = cJSON_Parse(text);
    int_from(root, "solution_id", &c->solution_id);
    text_from(root, "solution_id_comment", c->solution_id_comment, sizeof(c->solution_id_comment));
    text_from(root, "alog_id_comment", c->alog_id_comment, sizeof(c->alog_id_comment));
    int_from(root, "disp_dev", &c->disp_dev);
    const cJSON *ipc = cJSON_GetObjectItem(root, "ipc_solution");
    int_from(ipc, "pipeline_num", &c->ipc_solution.pipeline_num);
    const cJSON *pipelines = cJSON_GetObjectItem(ipc, "pipelines");
    // The size of a missing list is 0, and entries after the second are ignored because the loop
    // fills only two slots.
    for (int i = 0; i < cJSON_GetArraySize(pipelines) && i < 2; i++) {
        pipeline_from(cJSON_GetArrayItem(pipelines, i), &c->ipc_solution.pipelines[i]);
    }
    pipeline_from(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "usb_cam_solution"), "pipeline"),
                  &c->usb_cam_solution.pipeline);
    const cJSON *box = cJSON_GetObjectItem(root, "box_solution");
    int_from(box, "box_chns", &c->box_solution.box_chns);
    int_from(box, "venc_bitrate", &c->box_solution.venc_bitrate);
    int_from(box, "alog_id", &c->box_solution.alog_id);
    cJSON_Delete(root);
}

void BM_ToText_Tables(benchmark::State &state)
{
    load_defaults();
    for (auto _ : state) {
        char *text = zq_cfg_obj2string();
        benchmark::DoNotOptimize(text);
        // The free is inside the timed loop here and in the baseline, so both pay for releasing
        // the text.
        free(text);
    }
}
BENCHMARK(BM_ToText_Tables);

void BM_ToText_Baseline(benchmark::State &state)
{
    load_defaults();
    for (auto _ : state) {
        char *text = handwritten_to_text(g_zq_config);
        benchmark::DoNotOptimize(text);
        free(text);
    }
}
BENCHMARK(BM_ToText_Baseline);

void BM_FromText_Tables(benchmark::State &state)
{
    load_defaults();
    // Made once, outside the timing; the baseline parses text from this same writer, so both
    // readers get the same kind of input.
    char *text = zq_cfg_obj2string();
    for (auto _ : state) {
        zq_cfg_string2obj(text);
        benchmark::ClobberMemory();
    }
    free(text);
}
BENCHMARK(BM_FromText_Tables);

void BM_FromText_Baseline(benchmark::State &state)
{
    load_defaults();
    char *text = zq_cfg_obj2string();
    // A private copy, so the baseline's parsing leaves the global record alone.
    zq_config_t record = g_zq_config;
    for (auto _ : state) {
        handwritten_from_text(text, &record);
        benchmark::ClobberMemory();
    }
    free(text);
}
BENCHMARK(BM_FromText_Baseline);

} // namespace

BENCHMARK_MAIN();

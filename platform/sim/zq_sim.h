// Test hooks of the board simulator: a journal of the SDK calls made, fault
// injection, the display's latest picture, the board clock, memory address
// translation and the sensor scene. Nothing here exists on a board.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- call journal -------------------------------------------------------
// Every SDK call is journaled with its name, up to four main arguments (ids,
// modes, sizes) and its result. Per-frame calls (Get/Release/Send of frames
// and streams, KR_VDEC_QueryStatus, KR_VENC_GetFd, KR_RGN_DrawWord,
// KR_RGN_SetBitMap) are journaled only after zq_sim_journal_frames(1). A call
// failed by an injected fault is journaled with the injected code. The
// journal keeps the latest 8192 entries.
typedef struct zq_sim_call_s {
    char name[40];
    int64_t args[4];
    int32_t arg_count;
    int32_t result;
} zq_sim_call_t;

void zq_sim_journal_clear(void);
void zq_sim_journal_frames(int32_t enable);
int32_t zq_sim_journal_count(void);
// Entry index (0 oldest); 0, or -1 when index is out of range.
int32_t zq_sim_journal_get(int32_t index, zq_sim_call_t *out);
// Number of journaled calls of that name.
int32_t zq_sim_journal_count_of(const char *name);
// Index of the first entry named name at or after from; -1 when none.
int32_t zq_sim_journal_find(const char *name, int32_t from);

// ---- fault injection ----------------------------------------------------
// Makes the SDK call named name (e.g. "KR_VENC_CreateChn") fail with code,
// without doing anything, after `skip` further calls succeed normally, for
// `times` calls (-1: always). Setting a name again replaces its fault.
int32_t zq_sim_fault_set(const char *name, int32_t code, int32_t skip, int32_t times);
void zq_sim_fault_clear(const char *name);
void zq_sim_fault_clear_all(void);

// ---- display ------------------------------------------------------------
// Pictures the display accepted since its channel was enabled.
uint64_t zq_sim_vot_frame_count(void);
// Copies the latest shown NV12 picture (width x height luma, then
// width x height / 2 chroma) into out. 0, or -1 when nothing was shown yet or
// size is too small (width and height are still set when known).
int32_t zq_sim_vot_latest(uint8_t *out, uint32_t size, uint32_t *width, uint32_t *height);

// ---- board clock ----------------------------------------------------------
// The board clock runs at the host's pace, offset_ns ahead of it.
void zq_sim_clock_set_offset(int64_t offset_ns);
int64_t zq_sim_clock_get_offset(void);

// ---- memory -------------------------------------------------------------
// Virtual address of a simulated physical address (of KR_SYS_Alloc blocks and
// of the simulator's own pictures) when [phy_addr, phy_addr + size) lies inside
// one block; null otherwise.
void *zq_sim_phys_to_virt(uint64_t phy_addr, uint32_t size);
// Physical address of a virtual address inside such a block; 0 when none.
uint64_t zq_sim_virt_to_phys(const void *vir_addr);

// ---- sensor scene -----------------------------------------------------------
// The moving marker objects of the synthetic scene (see the marker contract):
// solid rectangles with chroma U=16, V=240 and luma 40 + 2 x class_id.
typedef struct zq_sim_marker_s {
    int32_t class_id;
    int32_t x, y, width, height;  // in pixels of a width x height picture
} zq_sim_marker_t;
// Markers of frame frame_id of a width x height sensor picture; returns the
// number written (at most max).
int32_t zq_sim_scene_markers(uint32_t frame_id, uint32_t width, uint32_t height, zq_sim_marker_t *out, int32_t max);
// Draws one marker into an NV12 picture (for tests that build their own).
void zq_sim_draw_marker(uint8_t *y, uint8_t *uv, uint32_t stride, uint32_t width, uint32_t height, const zq_sim_marker_t *marker);
// Draws frame frame_id of the sensor scene (background, bar, markers, counter)
// into an NV12 picture, as a simulated sensor of that size shows it; for
// stream files whose pictures the simulated DLU must recognise.
void zq_sim_scene_draw(uint8_t *y, uint8_t *uv, uint32_t stride, uint32_t width, uint32_t height, uint32_t frame_id);

// ---- whole simulator ---------------------------------------------------------
// Stops every thread of the simulator and forgets every device, channel,
// binding, region and the journal and faults, as after a power cycle. Memory
// blocks of KR_SYS_Alloc stay valid until freed.
void zq_sim_reset(void);

#ifdef __cplusplus
}
#endif

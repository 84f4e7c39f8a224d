// MIPI block of the simulator: sensor and MIPI host state. The sensor pictures
// themselves come from the VIN pipe the sensor's device is bound to.
#include "kr_mipi.h"

#include "sim_core.h"

namespace zq_sim {

namespace {

// Keeps the state of each sensor and MIPI host in two fixed tables behind one mutex. The entry
// points check their arguments, then reach a table slot through with_sensor or with_host, which
// check the index, take the lock and run a small lambda. A host is configured by
// KR_MIPI_SetMipiAttr before it can run, and must be stopped before it is configured again. A
// sensor is initialised before it can stream. The stored host attributes leave through
// mipi_host_geometry, which gives the VIN side its picture size, frame rate and channel count.
struct SensorState {
    bool initialised = false;
    bool streaming = false;
    kr_sensor_info_t info{};
};

// The clock flag is independent of the other two. Running can only become true once configured is,
// and while it is true the attributes are frozen.
struct HostState {
    bool clock = false;
    bool configured = false;
    bool running = false;
    kr_mipi_attr_t attr{};
};

struct MipiState {
    std::mutex lock;
    SensorState sensors[KR_SENSOR_DEV_MAX];
    HostState hosts[KR_MIPI_HOST_MAX];
};

// Created on first use and never deleted, so the lock outlives static destruction and late calls
// from other threads still find it.
MipiState &mipi() {
    static MipiState *s = new MipiState;
    return *s;
}

}  // namespace

// Unlike KR_MIPI_Clear, this also switches the host clocks off.
void mipi_reset() {
    std::lock_guard<std::mutex> g(mipi().lock);
    for (auto &s : mipi().sensors) s = SensorState{};
    for (auto &h : mipi().hosts) h = HostState{};
}

// Picture geometry of a MIPI host, for the VIN pipe fed by it.
bool mipi_host_geometry(uint32_t host, uint32_t *width, uint32_t *height, uint32_t *fps, uint32_t *vcs) {
    if (host >= KR_MIPI_HOST_MAX) return false;
    std::lock_guard<std::mutex> g(mipi().lock);
    const HostState &h = mipi().hosts[host];
    // On false the outputs are left untouched. The host need not be running, and a channel_num of
    // 0 is reported as one virtual channel.
    if (!h.configured) return false;
    *width = h.attr.mipi_host_cfg.width;
    *height = h.attr.mipi_host_cfg.height;
    *fps = h.attr.mipi_host_cfg.fps;
    *vcs = h.attr.mipi_host_cfg.channel_num ? h.attr.mipi_host_cfg.channel_num : 1;
    return true;
}

}  // namespace zq_sim

using namespace zq_sim;

namespace {

// fn runs with the lock held, and std::mutex is not recursive, so fn must not call anything here
// that locks again.
template <typename Fn>
int32_t with_sensor(uint32_t dev_id, Fn fn) {
    if (dev_id >= KR_SENSOR_DEV_MAX) return KR_ERR_INVALID_ID;
    std::lock_guard<std::mutex> g(mipi().lock);
    return fn(mipi().sensors[dev_id]);
}

// Same locking rule as with_sensor.
template <typename Fn>
int32_t with_host(uint32_t host, Fn fn) {
    if (host >= KR_MIPI_HOST_MAX) return KR_ERR_INVALID_ID;
    std::lock_guard<std::mutex> g(mipi().lock);
    return fn(mipi().hosts[host]);
}

}  // namespace

extern "C" {

// The clock needs no configured host. The comma expression sets the flag and then yields 0 as the
// result.
int32_t KR_MIPI_EnableSensorClock(uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&] {
        return with_host(mipi_host_index, [](HostState &h) { return h.clock = true, 0; });
    });
}

int32_t KR_MIPI_DisableSensorClock(uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&] {
        return with_host(mipi_host_index, [](HostState &h) { return h.clock = false, 0; });
    });
}

// Changes only the caller's record, so no lock is needed. Bind before KR_MIPI_InitSensor, which
// takes a copy; a later bind does not reach the stored sensor.
int32_t KR_MIPI_SensorBindSerdes(kr_sensor_info_t *sensor_info, uint32_t serdes_index, uint32_t serdes_port) {
    return call(__func__, {serdes_index, serdes_port}, [&]() -> int32_t {
        if (!sensor_info) return KR_ERR_NULL_PTR;
        if (serdes_index > 3 || serdes_port > 3) return KR_ERR_INVALID_ID;
        sensor_info->serdes_index = serdes_index;
        sensor_info->serdes_port = serdes_port;
        return 0;
    });
}

int32_t KR_MIPI_SensorBindMipi(kr_sensor_info_t *sensor_info, uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&]() -> int32_t {
        if (!sensor_info) return KR_ERR_NULL_PTR;
        if (mipi_host_index >= KR_MIPI_HOST_MAX) return KR_ERR_INVALID_ID;
        sensor_info->mipi_host_index = mipi_host_index;
        return 0;
    });
}

int32_t KR_MIPI_InitSensor(uint32_t dev_id, const kr_sensor_info_t *sensor_info) {
    return call(__func__, {dev_id}, [&]() -> int32_t {
        if (!sensor_info) return KR_ERR_NULL_PTR;
        if (!sensor_info->sensor_name || sensor_info->mipi_host_index >= KR_MIPI_HOST_MAX)
            return KR_ERR_ILLEGAL_PARAM;
        return with_sensor(dev_id, [&](SensorState &s) -> int32_t {
            // A second init keeps the first record; KR_MIPI_DeinitSensor has to free the slot
            // first.
            if (s.initialised) return KR_ERR_EXIST;
            s.initialised = true;
            s.info = *sensor_info;
            return 0;
        });
    });
}

// A streaming sensor is accepted too: the whole slot returns to its defaults, streaming flag
// included.
int32_t KR_MIPI_DeinitSensor(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_sensor(dev_id, [](SensorState &s) -> int32_t {
            if (!s.initialised) return KR_ERR_UNEXIST;
            s = SensorState{};
            return 0;
        });
    });
}

// Despite the name, this is the call that starts streaming, and KR_MIPI_UnresetSensor stops it.
// Repeating either succeeds.
int32_t KR_MIPI_ResetSensor(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_sensor(dev_id, [](SensorState &s) -> int32_t {
            if (!s.initialised) return KR_ERR_UNEXIST;
            s.streaming = true;
            return 0;
        });
    });
}

int32_t KR_MIPI_UnresetSensor(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_sensor(dev_id, [](SensorState &s) -> int32_t {
            if (!s.initialised) return KR_ERR_UNEXIST;
            s.streaming = false;
            return 0;
        });
    });
}

int32_t KR_MIPI_SetMipiAttr(uint32_t mipi_host_index, const kr_mipi_attr_t *mipi_attr) {
    return call(__func__, {mipi_host_index}, [&]() -> int32_t {
        if (!mipi_attr) return KR_ERR_NULL_PTR;
        const kr_mipi_host_cfg_t &c = mipi_attr->mipi_host_cfg;
        // Sizes must be even because 4:2:0 chroma has half the width and height. 1920x1080 at 30
        // passes, 1921x1080 does not.
        if (c.width < 16 || c.height < 16 || (c.width & 1) || (c.height & 1) || c.fps == 0 || c.fps > 240 ||
            c.channel_num > 4)
            return KR_ERR_ILLEGAL_PARAM;
        return with_host(mipi_host_index, [&](HostState &h) -> int32_t {
            // Refusing here keeps the geometry constant for as long as the host runs.
            if (h.running) return KR_ERR_NOT_PERM;
            h.attr = *mipi_attr;
            h.configured = true;
            return 0;
        });
    });
}

// Starts the host, as KR_MIPI_ResetSensor does for a sensor; KR_MIPI_UnresetMipi is the stop.
int32_t KR_MIPI_ResetMipi(uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&] {
        return with_host(mipi_host_index, [](HostState &h) -> int32_t {
            if (!h.configured) return KR_ERR_UNEXIST;
            h.running = true;
            return 0;
        });
    });
}

int32_t KR_MIPI_UnresetMipi(uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&] {
        return with_host(mipi_host_index, [](HostState &h) -> int32_t {
            if (!h.configured) return KR_ERR_UNEXIST;
            h.running = false;
            return 0;
        });
    });
}

int32_t KR_MIPI_Clear(uint32_t mipi_host_index) {
    return call(__func__, {mipi_host_index}, [&] {
        return with_host(mipi_host_index, [](HostState &h) -> int32_t {
            if (!h.configured) return KR_ERR_UNEXIST;
            // The clock has its own enable and disable calls, so it survives the clearing. A
            // running host is stopped by the same assignment.
            bool clock = h.clock;
            h = HostState{};
            h.clock = clock;
            return 0;
        });
    });
}

}  // extern "C"

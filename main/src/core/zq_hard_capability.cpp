/*
 * Finds out which hardware is present by asking it: the chip variant comes from an id file, the
 * sensors from one-byte I2C reads driven by a table. The full scan enables the configured sensor
 * clocks before it probes the table's rows. The lookup by name probes the same table but enables
 * no clock itself, so it relies on the clocks already running.
 */
#include "zq_hard_capability.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board_io.h"
#include "kr_mipi.h"
#include "log_ctrl.h"

namespace {

// A sensor that can sit on two buses has one row per bus with the same bit. Row order decides the
// lookup by name: f37 and gc4663 are tried on bus 2 before bus 1. Bits are combined, so f37 and
// os8a10 together give 1 | 4 = 5. Names must fit in 11 characters plus the terminator.
const sensor_id_t sensor_id_list[8] = {
    {3, 0x36, 2, 0x0100, "ov8856", 8},
    {2, 0x40, 1, 0x0B, "f37", 1},
    {1, 0x40, 1, 0x0B, "f37", 1},
    {2, 0x36, 2, 0x0100, "os8a10", 4},
    {2, 0x1A, 2, 0x0000, "imx415", 2},
    {2, 0x29, 2, 0x03F0, "gc4663", 32},
    {1, 0x29, 2, 0x03F0, "gc4663", 32},
    {2, 0x36, 2, 0x0000, "imx415_bv", 64},
};

const char kChipIdPath[] = "/sys/class/socinfo/chip_id";
const char kChipIdA[] = "0xab36300";
const char kChipIdB[] = "0xab37300";
// Nine characters without the terminator. Both ids must have this length, since one length serves
// both comparisons.
constexpr size_t kChipIdLength = sizeof(kChipIdA) - 1;
constexpr int32_t kMipiHostCount = 4;

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Opens a board path read-only (through the sysroot on a PC); -1 when it cannot.
int open_board_file(const char *board_path)
{
    char path[512];
    if (zq_board_path(board_path, path, sizeof(path)) != 0) {
        // Set by hand so that a caller printing errno reports this failure and not a stale value.
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Reads until size bytes are there or the file ends.
ssize_t read_up_to(int fd, char *buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An error after some bytes returns those bytes; -1 means that nothing was read.
            return got > 0 ? (ssize_t)got : -1;
        }
        if (n == 0) {
            break;
        }
        got += (size_t)n;
    }
    return (ssize_t)got;
}

bool bus_exists(int32_t bus)
{
    char board_path[32];
    snprintf(board_path, sizeof(board_path), "/dev/i2c-%d", bus);
    char path[512];
    return zq_board_path(board_path, path, sizeof(path)) == 0 && access(path, F_OK) == 0;
}

// Present means the one-byte register read succeeded; the value is not checked.
bool sensor_answers(const sensor_id_t &row)
{
    // Skips the register read when the bus has no device node.
    if (!bus_exists(row.i2c_bus)) {
        return false;
    }
    uint8_t value = 0;
    return zq_i2c_read_byte(row.i2c_bus, row.i2c_addr, row.reg_width, row.reg_addr, &value) == 0;
}

} // namespace

extern "C" int32_t zq_get_chip_type(void)
{
    FdCloser file{open_board_file(kChipIdPath)};
    if (file.fd < 0) {
        printf("open fail: %s\n", strerror(errno));
        return -1;
    }
    // Holds exactly the id with no terminator, so it may only be compared by length, not printed
    // as a string.
    char id[kChipIdLength] = {};
    // A file that is too short sets no errno, so clearing it first lets the message tell that case
    // from a read error.
    errno = 0;
    if (read_up_to(file.fd, id, sizeof(id)) < (ssize_t)sizeof(id)) {
        printf("read fail: %s\n", errno ? strerror(errno) : "file too short");
        return -1;
    }
    if (memcmp(id, kChipIdA, kChipIdLength) == 0) {
        return 0;
    }
    if (memcmp(id, kChipIdB, kChipIdLength) == 0) {
        return 1;
    }
    return 0;
}

extern "C" int32_t zq_get_hard_capability(hard_capability_t *record)
{
    if (!record) {
        return -1;
    }
    // An unreadable chip id is stored as -1 and does not stop the scan.
    record->chip_type = zq_get_chip_type();
    printf("chip_type: %s\n", record->chip_type != 0 ? "ZQB" : "ZQA");

    for (int32_t host = 0; host < kMipiHostCount; host++) {
        char board_path[64];
        snprintf(board_path, sizeof(board_path), "/sys/class/vps/mipi_host%d/param/snrclk_freq", host);
        FdCloser file{open_board_file(board_path)};
        if (file.fd < 0) {
            // A host without this file is skipped, whereas a file that opens but yields no bytes
            // ends the scan with -1 before any sensor is probed.
            continue;
        }
        char freq[32] = {};
        if (read_up_to(file.fd, freq, sizeof(freq)) <= 0) {
            printf("read fail\n");
            return -1;
        }
        // A frequency of "0..." means the host's sensor clock is not in use.
        if (freq[0] != '0') {
            int32_t ret = KR_MIPI_EnableSensorClock((uint32_t)host);
            if (ret != 0) {
                // Only logged, so the remaining hosts and the sensor probe still get their turn.
                ZQ_LOGW("KR_MIPI_EnableSensorClock(%d) failed: %d", host, ret);
            }
        }
    }

    for (const sensor_id_t &row : sensor_id_list) {
        if (sensor_answers(row)) {
            printf("--------match sensor:%s\n", row.sensor_name);
            // Bits are only added, so the caller must set sensor_list to zero beforehand to get
            // just the sensors found now.
            record->sensor_list |= row.sensor_bit;
        }
    }
    printf("support sensor: %d\n", (int)record->sensor_list);
    return 0;
}

extern "C" int32_t zq_get_sensor_on_which_i2c_bus(const char *name)
{
    if (!name) {
        return -1;
    }
    for (const sensor_id_t &row : sensor_id_list) {
        // The name is compared first, so only rows of that sensor cost a bus access.
        if (strcasecmp(row.sensor_name, name) == 0 && sensor_answers(row)) {
            return row.i2c_bus;
        }
    }
    return -1;
}

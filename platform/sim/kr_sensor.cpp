// Sensor attribute tables of the simulated SDK, one set per sensor mode.
// The simulator takes picture size, frame rate and virtual channels from the
// MIPI host record; the other values describe a plausible board.
#include "kr_sensor.h"

extern "C" {


// Constant attribute tables, grouped by sensor and mode: sensor record, MIPI host, VIN device and
// VIN pipe, and for most groups DIS and LDC as well. The tables of a group describe one picture
// and must agree on its size, so a change of width or height has to be made in each of them. The
// sensor record goes to KR_MIPI_InitSensor and the MIPI table to KR_MIPI_SetMipiAttr. C++ requires
// the designated initialisers to follow the declaration order of the members, and a const object
// here is visible to other units only if it was declared extern beforehand.
const kr_sensor_info_t SENSOR_4LANE_IMX415_30FPS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 30, .resolution = 2160,
    .sensor_addr = 0x1a, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "imx415", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// The host number is not part of this table. The caller passes it to KR_MIPI_SetMipiAttr and has
// to use the mipi_host_index of the sensor record, here 0, for the two to describe the same link.
const kr_mipi_attr_t MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 4, .datatype = 0x2b, .mclk = 24, .mipiclk = 1782, .fps = 30,
                      .width = 3840, .height = 2160, .linelenth = 4400, .framelenth = 2250, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// The stride is in bytes, at two bytes a pixel: 3840 * 2 = 7680. It has to follow any change of
// in_width.
const kr_vin_dev_attr_t DEV_ATTR_IMX415_LINEAR_BASE = {
    .in_width = 3840, .in_height = 2160, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 7680, .reserved = {0, 0, 0, 0},
};
// The buffer count repeats the device's out_buffer_num and sensor_mode repeats the sensor record;
// both pairs match in each group of this file.
const kr_vin_pipe_attr_t PIPE_ATTR_IMX415_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 3840, .height = 2160, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// The crop is as large as the image, so nothing is cut off. A smaller crop must stay within
// image_width and image_height.
const kr_vin_dis_attr_t DIS_ATTR_IMX415_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 3840, .image_height = 2160,
    .crop_width = 3840, .crop_height = 2160, .reserved = {0, 0, 0, 0},
};
// Correction is off, yet the window still spans the full picture, so switching ldc_enable on alone
// would not cut the picture down.
const kr_vin_ldc_attr_t LDC_ATTR_IMX415_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 3840, .woi_height = 2160, .reserved = {0, 0, 0, 0},
};

// Differs from the linear record above only in the sensor name. Both use host 0 and bus 2 with the
// same address, so they are alternatives for one sensor and not a pair to run together.
const kr_sensor_info_t SENSOR_4LANE_IMX415_30FPS_10BIT_BV_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 30, .resolution = 2160,
    .sensor_addr = 0x1a, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "imx415_bv", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// Same values as the linear MIPI table, so mipi_host_geometry reports 3840x2160 at 30 with one
// channel for both.
const kr_mipi_attr_t MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_BV_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 4, .datatype = 0x2b, .mclk = 24, .mipiclk = 1782, .fps = 30,
                      .width = 3840, .height = 2160, .linelenth = 4400, .framelenth = 2250, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// Equal to the linear device table; a change to one of them is not carried over to the other.
const kr_vin_dev_attr_t DEV_ATTR_IMX415_BV_BASE = {
    .in_width = 3840, .in_height = 2160, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 7680, .reserved = {0, 0, 0, 0},
};
// Last table of this group. It has no DIS or LDC table of its own; the linear ones above describe
// a picture of the same size.
const kr_vin_pipe_attr_t PIPE_ATTR_IMX415_BV_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 3840, .height = 2160, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};

// Shares bus 2 and host 0 with the imx415 records but answers at another address. Since the tables
// are const, moving the sensor to another host means copying the record and passing the copy to
// KR_MIPI_SensorBindMipi.
const kr_sensor_info_t SENSOR_OS8A10_30FPS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 30, .resolution = 2160,
    .sensor_addr = 0x36, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "os8a10", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// The simulator takes only width, height, fps and channel_num from here. The line and frame
// lengths, like the clock values, can change without altering a simulated picture.
const kr_mipi_attr_t MIPI_SENSOR_OS8A10_30FPS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 4, .datatype = 0x2b, .mclk = 24, .mipiclk = 2880, .fps = 30,
                      .width = 3840, .height = 2160, .linelenth = 2200, .framelenth = 2314, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// Eight buffers of 7680 * 2160 bytes come to about 133 MB of raw pictures, which is worth knowing
// before raising out_buffer_num.
const kr_vin_dev_attr_t DEV_ATTR_OS8A10_LINEAR_BASE = {
    .in_width = 3840, .in_height = 2160, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 7680, .reserved = {0, 0, 0, 0},
};
// The output format is NV12, which needs an even width and height; 3840x2160 satisfies that.
const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 3840, .height = 2160, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Image and crop both repeat the 3840x2160 of the pipe table, so the full picture passes.
const kr_vin_dis_attr_t DIS_ATTR_OS8A10_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 3840, .image_height = 2160,
    .crop_width = 3840, .crop_height = 2160, .reserved = {0, 0, 0, 0},
};
// The window starts at 0, 0 and its size equals the picture, so its right and bottom edges lie
// exactly on the picture's.
const kr_vin_ldc_attr_t LDC_ATTR_OS8A10_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 3840, .woi_height = 2160, .reserved = {0, 0, 0, 0},
};

// The name, address, bus and sensor_mode are those of the full-size record; only fps and
// resolution tell the two apart. Code that has to know the mode cannot go by sensor_name.
const kr_sensor_info_t SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 25, .resolution = 1440,
    .sensor_addr = 0x36, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "os8a10", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// The one host table here that runs at 25 frames a second. The fps value is repeated in the sensor
// record, and the simulator's frame rate follows the one in this table.
const kr_mipi_attr_t MIPI_SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 4, .datatype = 0x2b, .mclk = 24, .mipiclk = 1440, .fps = 25,
                      .width = 2560, .height = 1440, .linelenth = 2200, .framelenth = 1850, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// The stride shrinks with the picture: 2560 * 2 = 5120. Keeping 7680 from the full-size table
// would describe rows half as long again as the pixels need.
const kr_vin_dev_attr_t DEV_ATTR_OS8A10_2K_LINEAR_BASE = {
    .in_width = 2560, .in_height = 1440, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 5120, .reserved = {0, 0, 0, 0},
};
// Width and height follow the 2560x1440 host table, not the full-size mode of the same sensor.
const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_2K_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 2560, .height = 1440, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Belongs to the 2560x1440 mode. Used with the full-size mode, its image size would no longer
// match the pipe's.
const kr_vin_dis_attr_t DIS_ATTR_OS8A10_2K_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 2560, .image_height = 1440,
    .crop_width = 2560, .crop_height = 1440, .reserved = {0, 0, 0, 0},
};
// The window is 2560x1440; the full-size window would reach past the edges of this picture.
const kr_vin_ldc_attr_t LDC_ATTR_OS8A10_2K_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 2560, .woi_height = 1440, .reserved = {0, 0, 0, 0},
};

// sensor_mode 2 marks the two-exposure mode and is repeated in the pipe table of this group. The
// rest of the record equals the linear full-size one.
const kr_sensor_info_t SENSOR_OS8A10_30FPS_10BIT_DOL2_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 30, .resolution = 2160,
    .sensor_addr = 0x36, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 2,
    .reg_width = 16, .sensor_name = "os8a10", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// Two virtual channels, selected as 0 and 1, where the linear table has one. mipi_host_geometry
// passes the 2 on as its vcs value, while width and height stay those of a single picture.
const kr_mipi_attr_t MIPI_SENSOR_OS8A10_30FPS_10BIT_DOL2_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 4, .datatype = 0x2b, .mclk = 24, .mipiclk = 2880, .fps = 30,
                      .width = 3840, .height = 2160, .linelenth = 2200, .framelenth = 2314, .settle = 20,
                      .channel_num = 2, .channel_sel = {0, 1, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// Six buffers instead of the eight of the linear modes; the pipe table's count has to stay equal.
// The stride is unchanged, because both exposures have the full width.
const kr_vin_dev_attr_t DEV_ATTR_OS8A10_DOL2_BASE = {
    .in_width = 3840, .in_height = 2160, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 6, .out_stride = 7680, .reserved = {0, 0, 0, 0},
};
// Only the buffer count and sensor_mode differ from the linear pipe table of this sensor.
const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_DOL2_BASE = {
    .ddr_out_buf_num = 6, .frame_id = 1, .width = 3840, .height = 2160, .format = 0,
    .raw_bits = 10, .sensor_mode = 2, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};

// Third sensor type on bus 2 and host 0. Its address differs from the other two, but the host
// holds one configuration at a time, so only one of these sensors can be described on it.
const kr_sensor_info_t SENSOR_2LANE_GC4663_30FPS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 2, .fps = 30, .resolution = 1440,
    .sensor_addr = 0x29, .serial_addr = 0, .mipi_host_index = 0, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "gc4663", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// Two lanes where the tables above have four. The lane count does not affect the simulated
// picture, which is 2560x1440 at 30.
const kr_mipi_attr_t MIPI_2LANE_SENSOR_GC4663_30FPS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 2, .datatype = 0x2b, .mclk = 24, .mipiclk = 1296, .fps = 30,
                      .width = 2560, .height = 1440, .linelenth = 2560, .framelenth = 1500, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// Same picture size as the 2560x1440 mode above, and therefore the same stride of 5120.
const kr_vin_dev_attr_t DEV_ATTR_GC4663_LINEAR_BASE = {
    .in_width = 2560, .in_height = 1440, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 5120, .reserved = {0, 0, 0, 0},
};
// Linear mode, so sensor_mode is 1 and the buffer count is 8, matching the device table.
const kr_vin_pipe_attr_t PIPE_ATTR_GC4663_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 2560, .height = 1440, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Full-picture crop at 2560x1440; reduce crop_width and crop_height, not the image size, to cut
// the picture.
const kr_vin_dis_attr_t DIS_ATTR_GC4663_LINEAR_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 2560, .image_height = 1440,
    .crop_width = 2560, .crop_height = 1440, .reserved = {0, 0, 0, 0},
};
// Disabled like the other LDC tables here. The window must be kept inside 2560x1440 if it is moved
// away from the origin.
const kr_vin_ldc_attr_t LDC_ATTR_GC4663_LINEAR_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 2560, .woi_height = 1440, .reserved = {0, 0, 0, 0},
};

// Sits on bus 1 and host 1, so it can be set up next to a sensor on host 0. Its reg_width of 8 is
// the exception in this file; the other records have 16.
const kr_sensor_info_t SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 1, .fps = 30, .resolution = 1080,
    .sensor_addr = 0x40, .serial_addr = 0, .mipi_host_index = 1, .sensor_mode = 1,
    .reg_width = 8, .sensor_name = "f37", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// To be applied to host 1, as the record says. With host 0 it would replace the configuration of
// the main sensor there, or be refused while that host runs.
const kr_mipi_attr_t MIPI_1LANE_SENSOR_F37_30FPS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 1, .datatype = 0x2b, .mclk = 24, .mipiclk = 864, .fps = 30,
                      .width = 1920, .height = 1080, .linelenth = 2560, .framelenth = 1125, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// 1920 * 2 = 3840 bytes a row. The number equals the pixel width of the larger sensors, but here
// it is a stride.
const kr_vin_dev_attr_t DEV_ATTR_F37_LINEAR_BASE = {
    .in_width = 1920, .in_height = 1080, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 3840, .reserved = {0, 0, 0, 0},
};
// Takes its size from the 1920x1080 host table; the eight buffers match the device table.
const kr_vin_pipe_attr_t PIPE_ATTR_F37_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 1920, .height = 1080, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Image and crop are both 1920x1080, so no part of the picture is dropped.
const kr_vin_dis_attr_t DIS_ATTR_F37_LINEAR_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 1920, .image_height = 1080,
    .crop_width = 1920, .crop_height = 1080, .reserved = {0, 0, 0, 0},
};
// The window equals the 1920x1080 picture and has to shrink with it if a smaller mode is derived
// from this group.
const kr_vin_ldc_attr_t LDC_ATTR_F37_LINEAR_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 1920, .woi_height = 1080, .reserved = {0, 0, 0, 0},
};

// Same sensor, bus and host as the linear record, with sensor_mode 2. KR_MIPI_InitSensor refuses a
// device that is still initialised, so changing modes needs KR_MIPI_DeinitSensor first.
const kr_sensor_info_t SENSOR_1LANE_F37_30FPS_10BIT_DOL2_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 1, .fps = 30, .resolution = 1080,
    .sensor_addr = 0x40, .serial_addr = 0, .mipi_host_index = 1, .sensor_mode = 2,
    .reg_width = 8, .sensor_name = "f37", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// Differs from the linear host table only in channel_num and channel_sel. Both have to change
// together: two channels need two selected entries, 0 and 1. A running host must be stopped before
// this table is accepted.
const kr_mipi_attr_t MIPI_1LANE_SENSOR_F37_30FPS_10BIT_DOL2_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 1, .datatype = 0x2b, .mclk = 24, .mipiclk = 864, .fps = 30,
                      .width = 1920, .height = 1080, .linelenth = 2560, .framelenth = 1125, .settle = 20,
                      .channel_num = 2, .channel_sel = {0, 1, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// Six buffers as in the other two-channel mode; at 3840 * 1080 bytes each they come to about 25
// MB.
const kr_vin_dev_attr_t DEV_ATTR_F37_DOL2_BASE = {
    .in_width = 1920, .in_height = 1080, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 6, .out_stride = 3840, .reserved = {0, 0, 0, 0},
};
// sensor_mode 2 and six buffers go together here. Mixing this table with the linear device table
// would leave the two buffer counts unequal.
const kr_vin_pipe_attr_t PIPE_ATTR_F37_DOL2_BASE = {
    .ddr_out_buf_num = 6, .frame_id = 1, .width = 1920, .height = 1080, .format = 0,
    .raw_bits = 10, .sensor_mode = 2, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Equal to the linear DIS table, since the second channel does not change the picture size.
const kr_vin_dis_attr_t DIS_ATTR_F37_DOL2_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 1920, .image_height = 1080,
    .crop_width = 1920, .crop_height = 1080, .reserved = {0, 0, 0, 0},
};
// Also equal to its linear counterpart, and to be kept in step with it if the window changes.
const kr_vin_ldc_attr_t LDC_ATTR_F37_DOL2_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 1920, .woi_height = 1080, .reserved = {0, 0, 0, 0},
};

// Uses the same address as the os8a10 records but on bus 3, so the two do not collide. Host 2
// keeps its configuration apart from the sensors on hosts 0 and 1.
const kr_sensor_info_t SENSOR_2LANE_OV8856_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 3, .fps = 30, .resolution = 2448,
    .sensor_addr = 0x36, .serial_addr = 0, .mipi_host_index = 2, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "ov8856", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// The tallest picture in this file, at a 4:3 shape. A single overlay region, limited to 2160 rows
// by KR_RGN_Create, cannot cover all 2448.
const kr_mipi_attr_t MIPI_2LANE_OV8856_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 2, .datatype = 0x2b, .mclk = 24, .mipiclk = 1440, .fps = 30,
                      .width = 3264, .height = 2448, .linelenth = 3864, .framelenth = 2582, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// 3264 * 2 = 6528 bytes a row, so one raw picture takes 6528 * 2448 bytes, about 16 MB.
const kr_vin_dev_attr_t DEV_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE = {
    .in_width = 3264, .in_height = 2448, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 6528, .reserved = {0, 0, 0, 0},
};
// The 4:3 size must be carried through unchanged; a 3840x2160 pipe would be wider and lower than
// what the host describes.
const kr_vin_pipe_attr_t PIPE_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 3264, .height = 2448, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// The crop keeps the 4:3 shape. A 16:9 cut at full width would need a crop_height of 3264 * 9 / 16
// = 1836.
const kr_vin_dis_attr_t DIS_ATTR_OV8856_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 3264, .image_height = 2448,
    .crop_width = 3264, .crop_height = 2448, .reserved = {0, 0, 0, 0},
};
// The window covers all 2448 rows, matching the DIS image size.
const kr_vin_ldc_attr_t LDC_ATTR_OV8856_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 3264, .woi_height = 2448, .reserved = {0, 0, 0, 0},
};

// On bus 0 and host 3, the highest host number used here, so KR_MIPI_HOST_MAX has to be at least 4
// for KR_MIPI_InitSensor to accept it.
const kr_sensor_info_t SENSOR_2LANE_SC031GS_10BIT_LINEAR_INFO = {
    .port = 0, .dev_port = 0, .bus_type = 0, .bus_num = 0, .fps = 30, .resolution = 480,
    .sensor_addr = 0x30, .serial_addr = 0, .mipi_host_index = 3, .sensor_mode = 1,
    .reg_width = 16, .sensor_name = "sc031gs", .extra_mode = 0, .serdes_index = 0, .serdes_port = 0,
    .reserved = {0, 0, 0, 0},
};
// The smallest picture here, 640x480, still well above the 16 pixel minimum of
// KR_MIPI_SetMipiAttr.
const kr_mipi_attr_t MIPI_2LANE_SC031GS_10BIT_LINEAR_ATTR = {
    .mipi_host_cfg_enable = 1,
    .mipi_host_cfg = {.lane = 2, .datatype = 0x2b, .mclk = 24, .mipiclk = 720, .fps = 30,
                      .width = 640, .height = 480, .linelenth = 1580, .framelenth = 525, .settle = 20,
                      .channel_num = 1, .channel_sel = {0, 0, 0, 0}},
    .dev_enable = 0,
    .reserved = {0, 0, 0, 0},
};
// 640 * 2 = 1280 bytes a row; the eight buffers together take under 5 MB.
const kr_vin_dev_attr_t DEV_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE = {
    .in_width = 640, .in_height = 480, .in_format = 0, .raw_pix_length = 1, .out_ddr_enable = 1,
    .out_buffer_num = 8, .out_stride = 1280, .reserved = {0, 0, 0, 0},
};
// NV12 output as in the other pipe tables, so consumers need no special case for this sensor's
// pixel format.
const kr_vin_pipe_attr_t PIPE_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE = {
    .ddr_out_buf_num = 8, .frame_id = 1, .width = 640, .height = 480, .format = 0,
    .raw_bits = 10, .sensor_mode = 1, .isp_enable = 1, .temper_mode = 2, .out_format = KR_PIXEL_FORMAT_NV12,
    .reserved = {0, 0, 0, 0},
};
// Crop and image are both 640x480, so the small picture passes whole.
const kr_vin_dis_attr_t DIS_ATTR_SC031GS_BASE = {
    .dis_path_sel = 1, .dis_flags = 0, .dis_reserved = {0, 0, 0}, .image_width = 640, .image_height = 480,
    .crop_width = 640, .crop_height = 480, .reserved = {0, 0, 0, 0},
};
// Window of 640x480 from the origin; it has no effect while ldc_enable is 0.
const kr_vin_ldc_attr_t LDC_ATTR_SC031GS_BASE = {
    .ldc_enable = 0, .ldc_path_sel = 0, .x_param = 0x16, .y_param = 0x16, .woi_x = 0, .woi_y = 0,
    .woi_width = 640, .woi_height = 480, .reserved = {0, 0, 0, 0},
};

}  // extern "C"

// The media service (ver10): one profile per H.264 encoder channel of the
// running solution, with its video source and encoder configuration as the
// encoder reports them; stream and snapshot addresses; the bit rate.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log_ctrl.h"
#include "onvif_service.h"
#include "sdk_cmd.h"
#include "websocket_msg.h"

namespace {

constexpr int kQuality = 5;  // the encoders take no quality; one value is reported and must stay

// Builds the tokens that channel_of takes apart again: "profile_" and 0 give "profile_0". The
// prefixes are written out at each use, so a change to one must be made both where the token is
// reported and where it is read.
std::string token(const char *prefix, uint32_t chn) { return prefix + std::to_string(chn); }

// The channel a token names: "<prefix><N>", N a channel of the running solution.
bool channel_of(onvif_call &call, const std::string &text, const char *prefix, onvif_channel *out) {
    const size_t len = strlen(prefix);
    // Accepts one or two digits after the prefix: "profile_7" passes, while "profile_",
    // "profile_100" and "profile_1x" do not. The length limit also keeps the number far inside the
    // range of atoi.
    if (text.size() <= len || text.size() > len + 2 || text.compare(0, len, prefix) != 0 ||
        text.find_first_not_of("0123456789", len) != std::string::npos) {
        return false;
    }
    // Well-formed is not enough: the channel must also exist in the current state, which fills
    // *out.
    return onvif_state_channel(call.state(), static_cast<uint32_t>(atoi(text.c_str() + len)), out);
}

// Rounds to the nearest whole number, so 29.97 is reported as 30. The check in
// set_video_encoder_configuration uses the same function, so a client that sends back the reported
// value is not refused.
int frame_rate(const onvif_channel &c) { return static_cast<int>(lroundf(c.frame_rate)); }

// Anything but 1 and 2 is named Baseline. The set operation compares the client's text with this
// name, so the spelling reported and the spelling accepted cannot drift apart.
const char *h264_profile_name(uint32_t profile) {
    switch (profile) {
    case 1: return "Main";
    case 2: return "High";
    default: return "Baseline";
    }
}

// Both cases give the same fault code; only the text differs, so that a user of the USB solution
// learns why there are no profiles at all. The result of refuse is passed up, and callers take
// false as "already answered with a fault".
bool no_stream(onvif_call &call) {
    if (call.state().solution_id == ONVIF_SOLUTION_USB_CAMERA) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:NoProfile",
                           "the USB camera streams to its USB host and publishes no RTSP stream: it has no profiles");
    }
    return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:NoProfile", "no such profile in the running solution");
}

// On true, *channel is filled. On false, the fault has been set and the handler must return
// without writing a response.
bool profile_arg(onvif_call &call, onvif_channel *channel) {
    const std::string text = onvif_child_text(call.request->operation, ONVIF_NS_MEDIA, "ProfileToken");
    if (channel_of(call, text, "profile_", channel)) return true;
    return no_stream(call);
}

void write_video_source_configuration(onvif_writer &out, const char *element, const onvif_channel &c) {
    out.open(element);
    // The same text serves as token and name, and is the token get_video_source_configuration
    // accepts.
    out.attr("token", token("video_source_config_", c.chn));
    out.leaf("tt:Name", token("video_source_config_", c.chn));
    out.leaf("tt:UseCount", 1);
    // Must equal the token written by get_video_sources, as this is how a client ties the
    // configuration to its source.
    out.leaf("tt:SourceToken", token("video_source_", c.chn));
    // The bounds start at 0,0 and span the encoder's full picture, so no cropping is reported.
    out.open("tt:Bounds");
    out.attr("x", "0");
    out.attr("y", "0");
    out.attr("width", std::to_string(c.width));
    out.attr("height", std::to_string(c.height));
    out.close();
    out.close();
}

// Writes the children in the order the ONVIF schema sets for this type, which is a sequence; keep
// new elements in their schema place, since a strict client may reject others.
void write_video_encoder_configuration(onvif_writer &out, const char *element, const onvif_channel &c) {
    out.open(element);
    out.attr("token", token("video_encoder_", c.chn));
    out.leaf("tt:Name", token("video_encoder_", c.chn));
    out.leaf("tt:UseCount", 1);
    out.leaf("tt:Encoding", "H264");
    out.open("tt:Resolution");
    out.leaf("tt:Width", c.width);
    out.leaf("tt:Height", c.height);
    out.close();
    out.leaf("tt:Quality", kQuality);
    out.open("tt:RateControl");
    out.leaf("tt:FrameRateLimit", frame_rate(c));
    out.leaf("tt:EncodingInterval", 1);
    out.leaf("tt:BitrateLimit", c.bit_rate);
    out.close();
    out.open("tt:H264");
    out.leaf("tt:GovLength", c.gop);
    out.leaf("tt:H264Profile", h264_profile_name(c.h264_profile));
    out.close();
    // The schema requires this block even without multicast. Zero address, port and TTL with
    // AutoStart false say there is none, in line with get_stream_uri, which refuses anything but
    // unicast.
    out.open("tt:Multicast");
    out.open("tt:Address");
    out.leaf("tt:Type", "IPv4");
    out.leaf("tt:IPv4Address", "0.0.0.0");
    out.close();
    out.leaf("tt:Port", 0);
    out.leaf("tt:TTL", 0);
    out.leaf("tt:AutoStart", "false");
    out.close();
    out.leaf("tt:SessionTimeout", "PT60S");
    out.close();
}

// Nests both configurations of the same channel, so profile N always refers to source
// configuration N and encoder configuration N.
void write_profile(onvif_writer &out, const char *element, const onvif_channel &c) {
    out.open(element);
    out.attr("token", token("profile_", c.chn));
    // Marks the profile as one a client cannot delete; profiles follow from the encoder channels,
    // and the operation table offers no way to create or remove them.
    out.attr("fixed", "true");
    // The same stem as the path built in get_stream_uri: channel 1 is "stream_chn1" in both.
    out.leaf("tt:Name", "stream_chn" + std::to_string(c.chn));
    write_video_source_configuration(out, "tt:VideoSourceConfiguration", c);
    write_video_encoder_configuration(out, "tt:VideoEncoderConfiguration", c);
    out.close();
}

using channel_writer = void (*)(onvif_writer &out, const char *element, const onvif_channel &c);

// A response with one `element` per encoder channel.
bool answer_each_channel(onvif_call &call, const char *response, const char *element, channel_writer write) {
    onvif_writer &out = *call.out;
    out.open(response);
    // With no channels the response element is written empty, which is a valid empty list and not
    // a fault, unlike a request for one named profile.
    for (const onvif_channel &c : call.state().channels) write(out, element, c);
    out.close();
    return true;
}

// A response with the one `element` of channel c.
bool answer_channel(onvif_call &call, const char *response, const char *element, channel_writer write,
                    const onvif_channel &c) {
    // Opens the response only now, after the caller has resolved its token, so a refused request
    // leaves no half-written response behind.
    call.out->open(response);
    write(*call.out, element, c);
    call.out->close();
    return true;
}

// Together with get_profile shows the pattern of the getters here: the plural form lists every
// channel, the singular one resolves a token first, and both share one writer so that their
// answers agree.
bool get_profiles(onvif_call &call) {
    return answer_each_channel(call, "trt:GetProfilesResponse", "trt:Profiles", write_profile);
}

bool get_profile(onvif_call &call) {
    onvif_channel c;
    if (!profile_arg(call, &c)) return false;
    return answer_channel(call, "trt:GetProfileResponse", "trt:Profile", write_profile, c);
}

bool get_video_sources(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("trt:GetVideoSourcesResponse");
    // Each encoder channel is presented as a video source of its own, with the encoder's size and
    // frame rate.
    for (const onvif_channel &c : call.state().channels) {
        out.open("trt:VideoSources");
        out.attr("token", token("video_source_", c.chn));
        out.leaf("tt:Framerate", frame_rate(c));
        out.open("tt:Resolution");
        out.leaf("tt:Width", c.width);
        out.leaf("tt:Height", c.height);
        out.close();
        out.close();
    }
    out.close();
    return true;
}

bool get_video_source_configurations(onvif_call &call) {
    return answer_each_channel(call, "trt:GetVideoSourceConfigurationsResponse", "trt:Configurations",
                               write_video_source_configuration);
}

bool get_video_source_configuration(onvif_call &call) {
    onvif_channel c;
    const std::string text = onvif_child_text(call.request->operation, ONVIF_NS_MEDIA, "ConfigurationToken");
    if (!channel_of(call, text, "video_source_config_", &c)) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no such video source configuration");
    }
    return answer_channel(call, "trt:GetVideoSourceConfigurationResponse", "trt:Configuration",
                          write_video_source_configuration, c);
}

bool get_video_encoder_configurations(onvif_call &call) {
    return answer_each_channel(call, "trt:GetVideoEncoderConfigurationsResponse", "trt:Configurations",
                               write_video_encoder_configuration);
}

// Takes the token as text because its callers find it in different places: a ConfigurationToken
// element when reading, the token attribute of Configuration when setting.
bool encoder_arg(onvif_call &call, const std::string &text, onvif_channel *c) {
    if (channel_of(call, text, "video_encoder_", c)) return true;
    return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no such video encoder configuration");
}

bool get_video_encoder_configuration(onvif_call &call) {
    onvif_channel c;
    if (!encoder_arg(call, onvif_child_text(call.request->operation, ONVIF_NS_MEDIA, "ConfigurationToken"), &c)) {
        return false;
    }
    return answer_channel(call, "trt:GetVideoEncoderConfigurationResponse", "trt:Configuration",
                          write_video_encoder_configuration, c);
}

bool get_video_encoder_configuration_options(onvif_call &call) {
    const xmlNode *op = call.request->operation;
    std::string config = onvif_child_text(op, ONVIF_NS_MEDIA, "ConfigurationToken");
    onvif_channel c;
    // A configuration token wins and the profile token is then not even looked at. Without it the
    // profile decides, and with neither the first channel is described.
    if (config.empty()) {
        const std::string profile = onvif_child_text(op, ONVIF_NS_MEDIA, "ProfileToken");
        if (profile.empty()) {
            // front() on an empty list is undefined, so the empty case is answered with the fault
            // first.
            if (call.state().channels.empty()) return no_stream(call);
            c = call.state().channels.front();
        } else if (!profile_arg(call, &c)) {
            return false;
        }
    } else if (!encoder_arg(call, config, &c)) {
        return false;
    }
    onvif_writer &out = *call.out;
    out.open("trt:GetVideoEncoderConfigurationOptionsResponse");
    out.open("trt:Options");
    out.open("tt:QualityRange");
    // Equal minimum and maximum tell the client that this is the only value, which is what the set
    // operation enforces.
    out.leaf("tt:Min", kQuality);
    out.leaf("tt:Max", kQuality);
    out.close();
    out.open("tt:H264");
    out.open("tt:ResolutionsAvailable");
    out.leaf("tt:Width", c.width);
    out.leaf("tt:Height", c.height);
    out.close();
    for (const char *range : {"tt:GovLengthRange", "tt:FrameRateRange", "tt:EncodingIntervalRange"}) {
        // Picks the value by the first letter after "tt:", so G gives the GOP length, F the frame
        // rate and the remaining E the interval 1. With a GOP of 50, GovLengthRange is written as
        // 50 to 50. A further range in the list would need a distinct letter here.
        const long long v = range[3] == 'G' ? c.gop : range[3] == 'F' ? frame_rate(c) : 1;
        out.open(range);
        out.leaf("tt:Min", v);
        out.leaf("tt:Max", v);
        out.close();
    }
    out.leaf("tt:H264ProfilesSupported", h264_profile_name(c.h264_profile));
    out.close();
    out.close();
    out.close();
    return true;
}

// Carries the request through the void pointer of set_bitrate_alone. The object lives on the stack
// of set_video_encoder_configuration, so it may be used only until websocket_msg_run_alone
// returns.
struct bitrate_change {
    uint32_t kbps;
    int32_t result;
};

// Has the plain function signature websocket_msg_run_alone is given, hence the untyped argument,
// which must point to a bitrate_change.
int32_t set_bitrate_alone(void *user) {
    auto *change = static_cast<bitrate_change *>(user);
    change->result = sdk_cmd_impl(SDK_CMD_CAMERA_SET_BITRATE, &change->kbps);
    return change->result;
}

// Only the bit rate can change, and only where the page's bit-rate message
// reaches: encoder channel 0. Every other field must stay as reported.
bool set_video_encoder_configuration(onvif_call &call) {
    // All checks come before the one change at the end, so a refused request leaves the encoder as
    // it was, even if its bit rate alone would have been acceptable.
    const xmlNode *config = onvif_child(call.request->operation, ONVIF_NS_MEDIA, "Configuration");
    if (config == nullptr) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:ConfigModify", "no Configuration given");
    }
    onvif_channel c;
    // The token picks the channel whose current values all later comparisons use.
    if (!encoder_arg(call, onvif_attr(config, "token"), &c)) return false;
    // A field left out counts as unchanged. Numbers are compared with a tolerance below one half,
    // so against 30 both "30.0" and "30.4" pass, while "30.5" differs. Text that is no number, or
    // has something after it such as "30fps", differs too.
    auto differs = [](const std::string &given, long long now) {
        if (given.empty()) return false;
        char *end = nullptr;
        double value = strtod(given.c_str(), &end);
        // Written as a negated "less than" so that "nan", which strtod accepts, also counts as
        // different; a plain "0.5 or more" test would be false for it.
        return end == given.c_str() || *end != '\0' || !(fabs(value - static_cast<double>(now)) < 0.5);
    };
    // Sets the fault that names the offending field and hands back the result of refuse, so each
    // check can return it directly.
    auto refuse = [&](const char *what) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:ConfigModify",
                           std::string("only the bit rate can be changed; ") + what + " must stay as reported");
    };
    const std::string encoding = onvif_child_text(config, ONVIF_NS_SCHEMA, "Encoding");
    if (!encoding.empty() && encoding != "H264") return refuse("Encoding");
    const xmlNode *resolution = onvif_child(config, ONVIF_NS_SCHEMA, "Resolution");
    if (differs(onvif_child_text(resolution, ONVIF_NS_SCHEMA, "Width"), c.width) ||
        differs(onvif_child_text(resolution, ONVIF_NS_SCHEMA, "Height"), c.height)) {
        return refuse("Resolution");
    }
    if (differs(onvif_child_text(config, ONVIF_NS_SCHEMA, "Quality"), kQuality)) return refuse("Quality");
    const xmlNode *h264 = onvif_child(config, ONVIF_NS_SCHEMA, "H264");
    if (differs(onvif_child_text(h264, ONVIF_NS_SCHEMA, "GovLength"), c.gop)) return refuse("GovLength");
    const std::string profile = onvif_child_text(h264, ONVIF_NS_SCHEMA, "H264Profile");
    // Compared as exact text with the reported name, so a different letter case is refused.
    if (!profile.empty() && profile != h264_profile_name(c.h264_profile)) return refuse("H264Profile");
    // The mere presence of an MPEG4 block is refused, even when Encoding is left out or says H264.
    if (onvif_child(config, ONVIF_NS_SCHEMA, "MPEG4") != nullptr) return refuse("Encoding");
    const xmlNode *rate = onvif_child(config, ONVIF_NS_SCHEMA, "RateControl");
    // Compared with the rounded rate, the value the client was given, and not with the fractional
    // rate of the encoder.
    if (differs(onvif_child_text(rate, ONVIF_NS_SCHEMA, "FrameRateLimit"), frame_rate(c))) {
        return refuse("FrameRateLimit");
    }
    if (differs(onvif_child_text(rate, ONVIF_NS_SCHEMA, "EncodingInterval"), 1)) return refuse("EncodingInterval");
    const std::string bitrate = onvif_child_text(rate, ONVIF_NS_SCHEMA, "BitrateLimit");
    // An unchanged bit rate skips the range and channel checks, so a client may send back the
    // configuration of channel 1 as it was reported and get a success without any encoder call.
    if (!bitrate.empty() && differs(bitrate, c.bit_rate)) {
        // Stricter than the comparison above: digits only, so "5000.0" is refused as a new value.
        // At most 7 characters keep atoi from overflowing, and the range is tested afterwards: 16
        // and 100000 pass, 15 and 100001 do not.
        if (bitrate.size() > 7 || bitrate.find_first_not_of("0123456789") != std::string::npos ||
            atoi(bitrate.c_str()) < 16 || atoi(bitrate.c_str()) > 100000) {
            return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:ConfigModify",
                               "BitrateLimit must be a whole number of kbit/s from 16 to 100000");
        }
        if (c.chn != 0) {
            return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:ConfigModify",
                               "the camera changes the bit rate of encoder channel 0 only");
        }
        bitrate_change change = {static_cast<uint32_t>(atoi(bitrate.c_str())), 0};
        ZQ_LOGI("bitrate = %u (ONVIF)", change.kbps);
        // A negative result is reported as env:Receiver, since the request was valid and the
        // failure lies on the camera's side; the earlier refusals blame the sender.
        if (websocket_msg_run_alone(set_bitrate_alone, &change) < 0) {
            return call.refuse("env:Receiver", "ter:Action", nullptr, "the encoder refused the bit rate");
        }
    }
    // Reached both after a change and when nothing differed, so sending the current configuration
    // is a success.
    call.out->empty("trt:SetVideoEncoderConfigurationResponse");
    return true;
}

// A response with one lasting URI.
bool answer_media_uri(onvif_call &call, const char *response, const std::string &uri) {
    onvif_writer &out = *call.out;
    out.open(response);
    out.open("trt:MediaUri");
    out.leaf("tt:Uri", uri);
    // Both flags false with a timeout of PT0S tell the client that it may keep the address across
    // connections and reboots.
    out.leaf("tt:InvalidAfterConnect", "false");
    out.leaf("tt:InvalidAfterReboot", "false");
    out.leaf("tt:Timeout", "PT0S");
    out.close();
    out.close();
    return true;
}

bool get_stream_uri(onvif_call &call) {
    const xmlNode *op = call.request->operation;
    const xmlNode *setup = onvif_child(op, ONVIF_NS_MEDIA, "StreamSetup");
    const std::string stream = onvif_child_text(setup, ONVIF_NS_SCHEMA, "Stream");
    const xmlNode *transport = onvif_child(setup, ONVIF_NS_SCHEMA, "Transport");
    const std::string protocol = onvif_child_text(transport, ONVIF_NS_SCHEMA, "Protocol");
    // Stream and Protocol may be left out; only a value that is given and not supported is
    // refused. The setup is judged before the profile, so a request wrong in both gets the stream
    // setup fault.
    if (!stream.empty() && stream != "RTP-Unicast") {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup",
                           "the camera streams RTP-Unicast only");
    }
    // The accepted protocols all lead to the same address, because RTP over UDP or TCP is settled
    // later, when the RTSP session is set up.
    if (!protocol.empty() && protocol != "RTSP" && protocol != "UDP" && protocol != "TCP") {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup",
                           "the camera streams over RTSP (RTP over UDP or TCP), not " + protocol);
    }
    onvif_channel c;
    if (!profile_arg(call, &c)) return false;
    // A colon in the host means an IPv6 address, which needs brackets in a URL; otherwise its last
    // group would be read as the port. The host has to come without a port, as the RTSP port is
    // added next.
    std::string host = call.host.find(':') != std::string::npos ? "[" + call.host + "]" : call.host;
    std::string uri = "rtsp://" + host + ":" + std::to_string(call.state().rtsp_port) + "/stream_chn" +
                      std::to_string(c.chn) + ".h264";
    return answer_media_uri(call, "trt:GetStreamUriResponse", uri);
}

bool get_snapshot_uri(onvif_call &call) {
    onvif_channel c;
    if (!profile_arg(call, &c)) return false;
    // Uses the request's scheme and authority unchanged, so the client is sent back to the web
    // server it already reached. Unlike the stream address, no port is added here.
    return answer_media_uri(call, "trt:GetSnapshotUriResponse",
                            call.scheme + "://" + call.authority + "/onvif/snapshot?channel=" + std::to_string(c.chn));
}

// The camera has no audio and no metadata: these lists are empty.
template <const char *kResponse>
bool empty_list(onvif_call &call) {
    // The response name is a template argument, so each list gets a function of its own that fits
    // the handler column of the operation table.
    call.out->empty(kResponse);
    return true;
}

// Named arrays rather than literals in the table, because a string literal cannot be a template
// argument while an array with static storage can.
constexpr char kAudioSources[] = "trt:GetAudioSourcesResponse";
constexpr char kAudioSourceConfigurations[] = "trt:GetAudioSourceConfigurationsResponse";
constexpr char kAudioEncoderConfigurations[] = "trt:GetAudioEncoderConfigurationsResponse";
constexpr char kAudioOutputs[] = "trt:GetAudioOutputsResponse";
constexpr char kAudioOutputConfigurations[] = "trt:GetAudioOutputConfigurationsResponse";
constexpr char kAudioDecoderConfigurations[] = "trt:GetAudioDecoderConfigurationsResponse";
constexpr char kMetadataConfigurations[] = "trt:GetMetadataConfigurationsResponse";

}  // namespace

// Ties each request name to its handler. A handler in the unnamed namespace above can be reached
// from outside only through its row here, so a new operation needs both.
const onvif_operation_t onvif_media_operations[] = {
    {ONVIF_NS_MEDIA, "GetProfiles",                         get_profiles,                            false},
    {ONVIF_NS_MEDIA, "GetProfile",                          get_profile,                             false},
    {ONVIF_NS_MEDIA, "GetVideoSources",                     get_video_sources,                       false},
    {ONVIF_NS_MEDIA, "GetVideoSourceConfigurations",        get_video_source_configurations,         false},
    {ONVIF_NS_MEDIA, "GetVideoSourceConfiguration",         get_video_source_configuration,          false},
    {ONVIF_NS_MEDIA, "GetVideoEncoderConfigurations",       get_video_encoder_configurations,        false},
    {ONVIF_NS_MEDIA, "GetVideoEncoderConfiguration",        get_video_encoder_configuration,         false},
    {ONVIF_NS_MEDIA, "GetVideoEncoderConfigurationOptions", get_video_encoder_configuration_options, false},
    {ONVIF_NS_MEDIA, "SetVideoEncoderConfiguration",        set_video_encoder_configuration,         false},
    {ONVIF_NS_MEDIA, "GetStreamUri",                        get_stream_uri,                          false},
    {ONVIF_NS_MEDIA, "GetSnapshotUri",                      get_snapshot_uri,                        false},
    {ONVIF_NS_MEDIA, "GetAudioSources",                     empty_list<kAudioSources>,               false},
    {ONVIF_NS_MEDIA, "GetAudioSourceConfigurations",        empty_list<kAudioSourceConfigurations>,  false},
    {ONVIF_NS_MEDIA, "GetAudioEncoderConfigurations",       empty_list<kAudioEncoderConfigurations>, false},
    {ONVIF_NS_MEDIA, "GetAudioOutputs",                     empty_list<kAudioOutputs>,               false},
    {ONVIF_NS_MEDIA, "GetAudioOutputConfigurations",        empty_list<kAudioOutputConfigurations>,  false},
    {ONVIF_NS_MEDIA, "GetAudioDecoderConfigurations",       empty_list<kAudioDecoderConfigurations>, false},
    {ONVIF_NS_MEDIA, "GetMetadataConfigurations",           empty_list<kMetadataConfigurations>,     false},
};
// Computed from the array, so adding or removing a row needs no second edit. The division works
// only here, where the full array type is known, and not on a pointer to it.
const size_t onvif_media_operation_count = sizeof onvif_media_operations / sizeof onvif_media_operations[0];

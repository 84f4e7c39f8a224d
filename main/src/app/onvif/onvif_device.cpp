// The device service: identity, clock, capabilities, services, network
// read-outs and the restart of the solution.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board_clock.h"
#include "log_ctrl.h"
#include "onvif_service.h"
#include "websocket_msg.h"
#include "zq_cfg.h"

namespace {

// Lets a unique_ptr own the list, so it is freed on every way out of interfaces(), also when a
// string or vector allocation throws.
struct ifaddrs_delete {
    void operator()(struct ifaddrs *list) const { freeifaddrs(list); }
};

std::string mac_text(const unsigned char *mac) {
    // Six pairs of digits, five colons and the closing zero make 18.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// One network card, gathered from several getifaddrs entries. An empty mac or address means that
// none was found, and prefix has a meaning only together with an address.
struct interface_info {
    std::string name;
    std::string mac;
    std::string address;
    int prefix = 0;
};

// getifaddrs lists one entry per address, so a card with a hardware and an IPv4 address appears
// twice; entries are merged by name, in the order the names first appear. Loopback is left out,
// and a failed call gives an empty list.
std::vector<interface_info> interfaces() {
    std::vector<interface_info> out;
    struct ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    std::unique_ptr<struct ifaddrs, ifaddrs_delete> list(raw);
    for (struct ifaddrs *a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        // Looked up afresh for every entry, because push_back may move the elements and leave an
        // older pointer dangling.
        interface_info *entry = nullptr;
        for (auto &e : out) {
            if (e.name == a->ifa_name) entry = &e;
        }
        if (entry == nullptr) {
            out.push_back({a->ifa_name, "", "", 0});
            entry = &out.back();
        }
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<struct sockaddr_ll *>(a->ifa_addr);
            // Only six-byte hardware addresses fit mac_text; a card with another length keeps an
            // empty mac.
            if (ll->sll_halen == 6) entry->mac = mac_text(ll->sll_addr);
        } else if (a->ifa_addr->sa_family == AF_INET && entry->address.empty()) {
            // Just the first IPv4 address of a card is kept; further ones fail the empty() test
            // above.
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
            entry->address = text;
            if (a->ifa_netmask != nullptr) {
                uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
                entry->prefix = __builtin_popcount(mask);
            }
        }
    }
    return out;
}

std::string hostname() {
    // The array starts zeroed and gethostname gets one byte less, so even a name that was cut
    // short ends with a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "pelmora";
    return name;
}

// The first network card's hardware address stands for the board's serial.
std::string serial_number() {
    // Takes the first card whose address is known and not all zeros, and strips the colons, which
    // leaves 12 hex digits. The cards are read anew on each call.
    for (const auto &i : interfaces()) {
        if (!i.mac.empty() && i.mac != "00:00:00:00:00:00") {
            std::string serial;
            for (char c : i.mac) {
                if (c != ':') serial += c;
            }
            return serial;
        }
    }
    // No usable card: onvif_device_urn pads this to its fixed length.
    return "0";
}

// Writes Time before Date, the order the ONVIF schema gives. struct tm counts years from 1900 and
// months from 0, so March 2025 is stored as 125 and 2 and written as 2025 and 3.
void write_date_time(onvif_writer &out, const char *element, const struct tm &tm) {
    out.open(element);
    out.open("tt:Time");
    out.leaf("tt:Hour", tm.tm_hour);
    out.leaf("tt:Minute", tm.tm_min);
    out.leaf("tt:Second", tm.tm_sec);
    out.close();
    out.open("tt:Date");
    out.leaf("tt:Year", tm.tm_year + 1900);
    out.leaf("tt:Month", tm.tm_mon + 1);
    out.leaf("tt:Day", tm.tm_mday);
    out.close();
    out.close();
}

// Reports the same clock that a UsernameToken's created time is checked against, so a client can
// line up its own time with it before it signs anything.
bool get_system_date_and_time(onvif_call &call) {
    struct timespec now = {};
    // Read before the first element is opened, so a refusal does not follow a half-written
    // response.
    if (zq_board_clock_gettime(&now) != 0) {
        return call.refuse("env:Receiver", "ter:Action", nullptr, "the board clock cannot be read");
    }
    struct tm tm = {};
    gmtime_r(&now.tv_sec, &tm);
    onvif_writer &out = *call.out;
    out.open("tds:GetSystemDateAndTimeResponse");
    out.open("tds:SystemDateAndTime");
    out.leaf("tt:DateTimeType", "Manual");
    out.leaf("tt:DaylightSavings", "false");
    out.open("tt:TimeZone");
    out.leaf("tt:TZ", "UTC0");
    out.close();
    write_date_time(out, "tt:UTCDateTime", tm);
    // Local time equals UTC because the zone reported above is UTC0.
    write_date_time(out, "tt:LocalDateTime", tm);
    out.close();
    out.close();
    return true;
}

// Accepts plain digits only, so signs, blanks and an empty text fail. Six characters at most keep
// atoi from overflowing. The value is stored even when it is out of range, so callers must go by
// the result.
bool number(const std::string &text, int min, int max, int *value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = atoi(text.c_str());
    return *value >= min && *value <= max;
}

// Everything is validated before the clock is touched, so a refused request leaves the time as it
// was.
bool set_system_date_and_time(onvif_call &call) {
    const xmlNode *op = call.request->operation;
    const std::string type = onvif_child_text(op, ONVIF_NS_DEVICE, "DateTimeType");
    if (type == "NTP") {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:NtpServerUndefined",
                           "the camera has no NTP client; set the time manually");
    }
    if (type != "Manual") return call.refuse("env:Sender", "ter:InvalidArgVal", nullptr, "DateTimeType must be Manual");
    const xmlNode *zone = onvif_child(op, ONVIF_NS_DEVICE, "TimeZone");
    // A request without a zone, or with an empty one, is taken as UTC; any other zone is refused
    // rather than converted.
    if (zone != nullptr) {
        const std::string tz = onvif_child_text(zone, ONVIF_NS_SCHEMA, "TZ");
        if (!tz.empty() && tz != "UTC0" && tz != "UTC" && tz != "GMT0" && tz != "GMT") {
            return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:InvalidTimeZone",
                               "the board clock keeps UTC only");
        }
    }
    const xmlNode *utc = onvif_child(op, ONVIF_NS_DEVICE, "UTCDateTime");
    const xmlNode *time_node = onvif_child(utc, ONVIF_NS_SCHEMA, "Time");
    const xmlNode *date_node = onvif_child(utc, ONVIF_NS_SCHEMA, "Date");
    struct tm tm = {};
    int hour, minute, second, year, month, day;
    // The chain stops at the first failure, so all six numbers are set once it has been passed.
    if (utc == nullptr || time_node == nullptr || date_node == nullptr ||
        !number(onvif_child_text(time_node, ONVIF_NS_SCHEMA, "Hour"), 0, 23, &hour) ||
        !number(onvif_child_text(time_node, ONVIF_NS_SCHEMA, "Minute"), 0, 59, &minute) ||
        !number(onvif_child_text(time_node, ONVIF_NS_SCHEMA, "Second"), 0, 61, &second) ||
        !number(onvif_child_text(date_node, ONVIF_NS_SCHEMA, "Year"), 1970, 2037, &year) ||
        !number(onvif_child_text(date_node, ONVIF_NS_SCHEMA, "Month"), 1, 12, &month) ||
        !number(onvif_child_text(date_node, ONVIF_NS_SCHEMA, "Day"), 1, 31, &day)) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime",
                           "UTCDateTime must give a valid date (1970..2037) and time");
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Seconds 60 and 61 are accepted as leap seconds but stored as 59, so the time does not slip
    // into the next minute.
    tm.tm_sec = second > 59 ? 59 : second;
    struct timespec ts = {};
    ts.tv_sec = timegm(&tm);
    // timegm turns a day that the month lacks into one of the next month: 31 April becomes 1 May.
    // Converting back and comparing the day finds this, 1 against 31. The other fields are already
    // within their ranges, so the day alone is enough.
    struct tm check = {};
    gmtime_r(&ts.tv_sec, &check);
    if (check.tm_mday != day) {
        return call.refuse("env:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "the date does not exist");
    }
    // The page's clock message (kind 5) sets the same clock the same way.
    if (zq_board_clock_settime(&ts) != 0) {
        return call.refuse("env:Receiver", "ter:Action", nullptr, "the board clock cannot be set");
    }
    ZQ_LOGI("board clock set to %lld by ONVIF", static_cast<long long>(ts.tv_sec));
    // Success is answered only once the clock has really been set.
    call.out->empty("tds:SetSystemDateAndTimeResponse");
    return true;
}

bool get_device_information(onvif_call &call) {
    const onvif_state &state = call.state();
    onvif_writer &out = *call.out;
    out.open("tds:GetDeviceInformationResponse");
    out.leaf("tds:Manufacturer", "Pelmora");
    // An unknown chip still gives a non-empty model name.
    out.leaf("tds:Model", state.chip.empty() ? "unknown chip" : state.chip);
    out.leaf("tds:FirmwareVersion", onvif_state_version());
    out.leaf("tds:SerialNumber", serial_number());
    char hardware[64];
    // The sensors value is printed in hex; snprintf cuts a long chip name so that the text fits
    // the 64 bytes.
    snprintf(hardware, sizeof hardware, "%s sensors 0x%x", state.chip.c_str(), state.sensors);
    out.leaf("tds:HardwareId", hardware);
    out.close();
    return true;
}

// The streaming values here are given again as attributes in get_services; the two answers must
// agree, or a client sees different features depending on which operation it asks.
void write_media_capabilities(onvif_call &call, const char *element) {
    onvif_writer &out = *call.out;
    out.open(element);
    out.leaf("tt:XAddr", call.service_url("media_service"));
    out.open("tt:StreamingCapabilities");
    out.leaf("tt:RTPMulticast", "false");
    out.leaf("tt:RTP_TCP", "true");
    out.leaf("tt:RTP_RTSP_TCP", "true");
    out.close();
    out.close();
}

// Builds the answer from the requested categories. All of them are examined before any output, so
// one unknown category refuses the whole request even if the others are known.
bool get_capabilities(onvif_call &call) {
    std::vector<std::string> categories;
    for (const xmlNode *c = onvif_child(call.request->operation, ONVIF_NS_DEVICE, "Category"); c != nullptr;
         c = onvif_next(c, ONVIF_NS_DEVICE, "Category")) {
        categories.push_back(onvif_text(c));
    }
    // A request that names no category gets both services, just as "All" does.
    bool device = categories.empty(), media = categories.empty();
    for (const std::string &c : categories) {
        if (c == "All") {
            device = media = true;
        } else if (c == "Device") {
            device = true;
        } else if (c == "Media") {
            media = true;
        } else {
            return call.refuse("env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService",
                               "the camera offers the device and media services only, not " + c);
        }
    }
    onvif_writer &out = *call.out;
    out.open("tds:GetCapabilitiesResponse");
    out.open("tds:Capabilities");
    if (device) {
        out.open("tt:Device");
        out.leaf("tt:XAddr", call.service_url("device_service"));
        out.open("tt:Network");
        out.leaf("tt:IPFilter", "false");
        out.leaf("tt:ZeroConfiguration", "false");
        out.leaf("tt:IPVersion6", "false");
        out.leaf("tt:DynDNS", "false");
        out.close();
        out.open("tt:System");
        out.leaf("tt:DiscoveryResolve", "false");
        // get_services announces the same as an attribute, so a change belongs in both places.
        out.leaf("tt:DiscoveryBye", "true");
        out.leaf("tt:RemoteDiscovery", "false");
        out.leaf("tt:SystemBackup", "false");
        out.leaf("tt:SystemLogging", "false");
        out.leaf("tt:FirmwareUpgrade", "false");
        out.open("tt:SupportedVersions");
        out.leaf("tt:Major", 2);
        out.leaf("tt:Minor", 0);
        out.close();
        out.close();
        out.open("tt:Security");
        // The names are listed in the order the schema expects, since XML sequences are ordered.
        for (const char *name : {"tt:TLS1.1", "tt:TLS1.2", "tt:OnboardKeyGeneration", "tt:AccessPolicyConfig",
                                 "tt:X.509Token", "tt:SAMLToken", "tt:KerberosToken", "tt:RELToken"}) {
            out.leaf(name, "false");
        }
        out.close();
        out.close();
    }
    if (media) write_media_capabilities(call, "tt:Media");
    out.close();
    out.close();
    return true;
}

// Lists each service with its address and version; capabilities are added only when
// IncludeCapability is exactly "true".
bool get_services(onvif_call &call) {
    const bool with_capabilities =
        onvif_child_text(call.request->operation, ONVIF_NS_DEVICE, "IncludeCapability") == "true";
    onvif_writer &out = *call.out;
    out.open("tds:GetServicesResponse");
    struct service_row {
        const char *ns;
        const char *path;
    };
    // One row per service. A new row also needs its own branch in the capabilities part below,
    // where whatever is not the device service is described as media.
    static const service_row kServices[] = {
        {ONVIF_NS_DEVICE, "device_service"},
        {ONVIF_NS_MEDIA,  "media_service" },
    };
    for (const service_row &s : kServices) {
        out.open("tds:Service");
        out.leaf("tds:Namespace", s.ns);
        out.leaf("tds:XAddr", call.service_url(s.path));
        if (with_capabilities) {
            out.open("tds:Capabilities");
            if (s.ns == ONVIF_NS_DEVICE) {
                // The nesting is intended: the outer element belongs to the service entry, the
                // inner one is the device service's own capabilities type.
                out.open("tds:Capabilities");
                out.empty("tds:Network");
                out.open("tds:Security");
                // These two attributes name the login methods that onvif_auth_check accepts.
                // Attributes belong to the start tag, so they come right after open().
                out.attr("UsernameToken", "true");
                out.attr("HttpDigest", "true");
                out.close();
                out.open("tds:System");
                out.attr("DiscoveryBye", "true");
                out.close();
                out.close();
            } else {
                // The media service describes itself in its own namespace, hence the trt prefix
                // inside the tds element.
                out.open("trt:Capabilities");
                out.attr("SnapshotUri", "true");
                out.open("trt:ProfileCapabilities");
                out.attr("MaximumNumberOfProfiles", "32");
                out.close();
                out.open("trt:StreamingCapabilities");
                out.attr("RTPMulticast", "false");
                out.attr("RTP_TCP", "true");
                out.attr("RTP_RTSP_TCP", "true");
                out.close();
                out.close();
            }
            out.close();
        }
        out.open("tds:Version");
        out.leaf("tt:Major", 2);
        out.leaf("tt:Minor", 0);
        out.close();
        out.close();
    }
    out.close();
    return true;
}

// Cuts the space-separated list from onvif_scopes into one element per scope.
bool get_scopes(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("tds:GetScopesResponse");
    std::string scopes = onvif_scopes(call.state());
    size_t start = 0;
    while (start < scopes.size()) {
        size_t end = scopes.find(' ', start);
        // The last scope has no space after it and runs to the end of the text; start then lands
        // one past the size and the loop ends.
        if (end == std::string::npos) end = scopes.size();
        out.open("tds:Scopes");
        // Fixed tells the client that it cannot change or remove the scope.
        out.leaf("tt:ScopeDef", "Fixed");
        out.leaf("tt:ScopeItem", scopes.substr(start, end - start));
        out.close();
        start = end + 1;
    }
    out.close();
    return true;
}

// One element per card from interfaces(); when that list is empty the response is too, which is
// not treated as an error.
bool get_network_interfaces(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("tds:GetNetworkInterfacesResponse");
    for (const interface_info &i : interfaces()) {
        out.open("tds:NetworkInterfaces");
        out.attr("token", i.name);
        out.leaf("tt:Enabled", "true");
        out.open("tt:Info");
        out.leaf("tt:Name", i.name);
        // An unknown hardware address is written as zeros, the same value that serial_number()
        // skips.
        out.leaf("tt:HwAddress", i.mac.empty() ? "00:00:00:00:00:00" : i.mac);
        out.close();
        out.open("tt:IPv4");
        out.leaf("tt:Enabled", i.address.empty() ? "false" : "true");
        out.open("tt:Config");
        // Address and prefix are written only when the card has an IPv4 address; without one the
        // Config element holds just the DHCP flag.
        if (!i.address.empty()) {
            out.open("tt:Manual");
            out.leaf("tt:Address", i.address);
            out.leaf("tt:PrefixLength", i.prefix);
            out.close();
        }
        out.leaf("tt:DHCP", "false");
        out.close();
        out.close();
        out.close();
    }
    out.close();
    return true;
}

bool get_hostname(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("tds:GetHostnameResponse");
    out.open("tds:HostnameInformation");
    out.leaf("tt:FromDHCP", "false");
    out.leaf("tt:Name", hostname());
    out.close();
    out.close();
    return true;
}

// Reads the resolver's file on each call, so changes show at once. A file that cannot be opened
// ends the loop before its first turn, and the answer then lists no server.
bool get_dns(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("tds:GetDNSResponse");
    out.open("tds:DNSInformation");
    out.leaf("tt:FromDHCP", "false");
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    int count = 0;
    // At most eight servers are reported; lines that are skipped do not count.
    while (std::getline(resolv, line) && count < 8) {
        char address[64] = {};
        // The width 63 leaves room for the closing zero. Other directives, comment lines and lines
        // that start with a blank do not match and are passed over.
        if (sscanf(line.c_str(), "nameserver %63s", address) != 1) continue;
        struct in_addr v4;
        struct in6_addr v6;
        const bool is_v4 = inet_pton(AF_INET, address, &v4) == 1;
        // inet_pton doubles as the validity check: text that is neither an IPv4 nor an IPv6
        // address is left out, an IPv6 address with a zone suffix included.
        if (!is_v4 && inet_pton(AF_INET6, address, &v6) != 1) continue;
        out.open("tt:DNSManual");
        // Type and the name of the address element must agree, so both follow from is_v4.
        out.leaf("tt:Type", is_v4 ? "IPv4" : "IPv6");
        out.leaf(is_v4 ? "tt:IPv4Address" : "tt:IPv6Address", address);
        out.close();
        ++count;
    }
    out.close();
    out.close();
    return true;
}

// Lists no server, in line with set_system_date_and_time, which refuses the type NTP.
bool get_ntp(onvif_call &call) {
    onvif_writer &out = *call.out;
    out.open("tds:GetNTPResponse");
    out.open("tds:NTPInformation");
    out.leaf("tt:FromDHCP", "false");
    out.close();
    out.close();
    return true;
}

// The board stays up: a reboot restarts the solution, as the page's start
// message does, with the configuration in force.
bool system_reboot(onvif_call &call) {
    call.out->open("tds:SystemRebootResponse");
    call.out->leaf("tds:Message", "the solution restarts");
    call.out->close();
    // The restart is left to after_reply so that the client gets its answer before the streams go
    // down. The lambda captures nothing and so does not depend on this call still existing when it
    // runs.
    call.after_reply = [] {
        char *config = zq_cfg_obj2string();
        // A null text is caught first, so websocket_msg_start_app never receives it. A failure can
        // only be logged, since the reply has already promised the restart.
        if (config == nullptr || websocket_msg_start_app(config) != 0) {
            ZQ_LOGW("the solution did not restart after an ONVIF SystemReboot");
        } else {
            ZQ_LOGI("solution restarted by an ONVIF SystemReboot");
        }
        // The text belongs to this code and is released on both paths; free accepts null.
        free(config);
    };
    return true;
}

}  // namespace

// The handlers sit in the unnamed namespace, so this table is the only way to them: a new
// operation needs a row here. The names are the request element names of the device namespace.
const onvif_operation_t onvif_device_operations[] = {
    {ONVIF_NS_DEVICE, "GetSystemDateAndTime", get_system_date_and_time, true },
    {ONVIF_NS_DEVICE, "SetSystemDateAndTime", set_system_date_and_time, false},
    {ONVIF_NS_DEVICE, "GetDeviceInformation", get_device_information,   false},
    {ONVIF_NS_DEVICE, "GetCapabilities",      get_capabilities,         false},
    {ONVIF_NS_DEVICE, "GetServices",          get_services,             false},
    {ONVIF_NS_DEVICE, "GetScopes",            get_scopes,               false},
    {ONVIF_NS_DEVICE, "GetNetworkInterfaces", get_network_interfaces,   false},
    {ONVIF_NS_DEVICE, "GetHostname",          get_hostname,             false},
    {ONVIF_NS_DEVICE, "GetDNS",               get_dns,                  false},
    {ONVIF_NS_DEVICE, "GetNTP",               get_ntp,                  false},
    {ONVIF_NS_DEVICE, "SystemReboot",         system_reboot,            false},
};
// Taken from the array itself, so it follows when rows are added or removed.
const size_t onvif_device_operation_count = sizeof onvif_device_operations / sizeof onvif_device_operations[0];

// Returns all scopes in one string with single spaces between them. get_scopes splits at those
// spaces, so a scope must not contain one itself.
std::string onvif_scopes(const onvif_state &state) {
    std::string hardware = state.chip.empty() ? "unknown" : state.chip;
    std::string scopes =
        "onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/type/video_encoder "
        "onvif://www.onvif.org/name/pelmora_camera onvif://www.onvif.org/hardware/" +
        hardware + " onvif://www.onvif.org/location/board";
    return scopes;
}

// The static is built once, on the first call, and C++ makes other threads wait until it is ready.
// Its value then stays for the life of the process, even if the network cards change, and the
// returned reference stays valid.
const std::string &onvif_device_urn() {
    // Derived from the serial so that a recorder knows the camera again after a restart.
    static const std::string urn = [] {
        std::string serial = serial_number();
        while (serial.size() < 12) serial = "0" + serial;
        // The last group of a UUID has 12 hex digits, as many as a hardware address without
        // colons; the loop above fills a shorter serial with zeros in front, so "0" becomes twelve
        // zeros and substr cannot start before the text.
        return "urn:uuid:70656c6d-6f72-4100-8000-" + serial.substr(serial.size() - 12);
    }();
    return urn;
}

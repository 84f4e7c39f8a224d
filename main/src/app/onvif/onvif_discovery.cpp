/*
 * Announces the camera on the local network and answers the probes that look for it. Starting
 * opens one UDP socket, joins the multicast group on each usable interface, reads the scopes,
 * sends a Hello per interface and then hands the socket to a receive thread. That thread turns
 * each datagram into a reply through onvif_discovery_answer, where an empty string means silence.
 * Stopping clears the running flag, joins the thread, sends Bye and closes the socket, in that
 * order. Socket and scopes are plain globals without a lock: they are set before the thread
 * begins, and the socket is closed only after it has ended.
 */
#include "onvif_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "log_ctrl.h"
#include "onvif_service.h"
#include "onvif_soap.h"
#include "setting.h"

namespace {

constexpr char kTypes[] = "dn:NetworkVideoTransmitter tds:Device";
constexpr char kAnonymous[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr char kDiscoveryTo[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr char kActionBase[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/";
constexpr char kMatchRfc3986[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
constexpr char kMatchStrcmp[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";
// Declared on the envelope of every message sent here. The dn prefix appears in no element name,
// only inside the text of d:Types, but must still be declared because a receiver resolves the
// prefixes in that text.
const char *const kPrefixes[][2] = {
    {"xmlns:wsa", ONVIF_NS_ADDRESSING},
    {"xmlns:d",   ONVIF_NS_DISCOVERY },
    {"xmlns:dn",  ONVIF_NS_NETWORK   },
};

// -1 while no socket is open.
int s_fd = -1;
std::thread s_thread;
// Set only once start has succeeded; it both keeps the receive loop going and tells stop whether
// there is anything to undo.
std::atomic<bool> s_running{false};
std::atomic<uint32_t> s_message_number{0};
// The scopes name the chip, which a board never changes: read once, so that
// probes from the network never wait for the camera.
std::string s_scopes;
// Taken once while the process starts, so it stays the same for all its messages and normally
// grows with a restart. A receiver can then tell a restarted message count from an old, reordered
// message.
const long long s_instance = static_cast<long long>(time(nullptr));

std::string new_urn() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) memset(b, 0, sizeof b);
    // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits
    // of byte 8 become 10. A byte of 0xff turns into 0x4f and 0xbf respectively.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // The text needs 9 characters for "urn:uuid:", 32 hex digits, 4 dashes and the final NUL, 46
    // in all.
    char text[48];
    snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// The address goes into the URL without brackets, so it must be IPv4, which is what the AF_INET
// lookups here deliver. The setting changes only the scheme; the port comes from the same setting
// for http and https.
std::string xaddr(const std::string &local) {
    const bool https = setting_int("PELMORA_HTTPS", 0, 0, 1) == 1;
    const int port = setting_int("PELMORA_HTTP_PORT", 8080, 1, 65535);
    return std::string(https ? "https" : "http") + "://" + local + ":" + std::to_string(port) + "/onvif/device_service";
}

// Writes the whole SOAP header, taking a fresh message id and the next message number each time,
// so call it once per message. An empty relates_to leaves out RelatesTo, as for announcements,
// which answer nothing.
void header(onvif_writer &out, const char *action, const char *to, const std::string &relates_to) {
    out.open("env:Header");
    out.leaf("wsa:MessageID", new_urn());
    if (!relates_to.empty()) out.leaf("wsa:RelatesTo", relates_to);
    out.leaf("wsa:To", to);
    out.leaf("wsa:Action", std::string(kActionBase) + action);
    out.open("d:AppSequence");
    out.attr("InstanceId", std::to_string(s_instance));
    // fetch_add returns the old value, so the first message carries 1. The counter is shared by
    // announcements and probe replies.
    out.attr("MessageNumber", std::to_string(s_message_number.fetch_add(1) + 1));
    out.close();
    out.close();
}

void endpoint(onvif_writer &out) {
    out.open("wsa:EndpointReference");
    out.leaf("wsa:Address", onvif_device_urn());
    out.close();
}

// What a Hello and a ProbeMatch tell of the device: who, what, where.
void description(onvif_writer &out, const std::string &local, const std::string &scopes) {
    endpoint(out);
    out.leaf("d:Types", kTypes);
    out.leaf("d:Scopes", scopes);
    out.leaf("d:XAddrs", xaddr(local));
    out.leaf("d:MetadataVersion", 1);
}

// Hello or Bye for the interface with address `local`.
std::string announcement(const char *action, const std::string &local, const std::string &scopes) {
    onvif_writer out;
    out.begin_envelope(kPrefixes, sizeof kPrefixes / sizeof kPrefixes[0]);
    header(out, action, kDiscoveryTo, "");
    out.begin_body();
    // Any action other than "Hello" yields a Bye body, while the header repeats the action as
    // given; pass exactly "Hello" or "Bye". A Bye carries the endpoint only, since the device is
    // identified by its URN and not by its address.
    if (strcmp(action, "Hello") == 0) {
        out.open("d:Hello");
        description(out, local, scopes);
    } else {
        out.open("d:Bye");
        endpoint(out);
    }
    out.close();
    out.end_envelope();
    return out.take();
}

// A probe's types match when none is asked or one is a network video
// transmitter or an ONVIF device.
bool types_match(const xmlNode *types) {
    // Types holds a list of prefixed names split by white space. One known name is enough, unlike
    // scopes, where each asked one has to match.
    const std::string text = onvif_text(types);
    if (text.empty()) return true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        // Runs of white space give empty pieces, which are skipped.
        if (end > start) {
            std::string local;
            // The prefix is resolved against the declarations in scope at this node, because a
            // client may bind any prefix to the namespace; comparing the raw text would miss such
            // probes.
            const std::string ns = onvif_qname_ns(types, std::string_view(text).substr(start, end - start), &local);
            if ((ns == ONVIF_NS_NETWORK && local == "NetworkVideoTransmitter") ||
                (ns == ONVIF_NS_DEVICE && local == "Device")) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// Without exact, compares whole path segments. Asked for "a/b/", the slash is dropped and "a/b"
// and "a/b/c" match, but "a/bc" does not, as the character after the prefix must be a slash. With
// exact, the trailing slash counts.
bool scope_match(const std::string &asked, const std::string &ours, bool exact) {
    if (exact) return asked == ours;
    std::string prefix = asked;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return ours == prefix ||
           (ours.size() > prefix.size() && ours.compare(0, prefix.size(), prefix) == 0 && ours[prefix.size()] == '/');
}

bool scopes_match(const xmlNode *scopes_node, const std::string &scopes) {
    const std::string asked = onvif_text(scopes_node);
    if (asked.empty()) return true;
    const std::string by = onvif_attr(scopes_node, "MatchBy");
    // An unknown matching rule means no match, so the probe stays unanswered. A missing MatchBy is
    // treated as the prefix rule.
    if (!by.empty() && by != kMatchRfc3986 && by != kMatchStrcmp) return false;
    const bool exact = by == kMatchStrcmp;
    std::vector<std::string> ours;
    for (size_t s = 0; s < scopes.size();) {
        size_t e = scopes.find(' ', s);
        if (e == std::string::npos) e = scopes.size();
        ours.push_back(scopes.substr(s, e - s));
        s = e + 1;
    }
    // Every asked scope must match at least one of ours; the first that matches none ends the
    // search.
    for (size_t s = 0; s < asked.size();) {
        size_t e = asked.find_first_of(" \t\r\n", s);
        if (e == std::string::npos) e = asked.size();
        if (e > s) {
            const std::string one = asked.substr(s, e - s);
            bool found = false;
            for (const std::string &o : ours) found = found || scope_match(one, o, exact);
            if (!found) return false;
        }
        s = e + 1;
    }
    return true;
}

struct interface_address {
    std::string name;
    std::string address;
    struct in_addr in;
};

// Lets unique_ptr free the list on every way out of multicast_interfaces.
struct ifaddrs_delete {
    void operator()(struct ifaddrs *list) const { freeifaddrs(list); }
};

// Lists IPv4 addresses, not interfaces: one with two addresses appears twice under the same name.
// A failed lookup gives an empty list, which callers treat as no interface.
std::vector<interface_address> multicast_interfaces() {
    std::vector<interface_address> out;
    struct ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    std::unique_ptr<struct ifaddrs, ifaddrs_delete> list(raw);
    for (struct ifaddrs *a = raw; a != nullptr; a = a->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
        interface_address entry;
        entry.in = reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &entry.in, text, sizeof text);
        entry.address = text;
        entry.name = a->ifa_name;
        out.push_back(entry);
    }
    return out;
}

void announce(const char *action) {
    const std::string &scopes = s_scopes;
    struct sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(ONVIF_DISCOVERY_PORT);
    inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &group.sin_addr);
    for (const interface_address &i : multicast_interfaces()) {
        // Selects the outgoing interface for the next send. The setting stays on the socket, so it
        // has to be made anew for each address before sendto, and each message names the address
        // of the interface it leaves by.
        setsockopt(s_fd, IPPROTO_IP, IP_MULTICAST_IF, &i.in, sizeof i.in);
        const std::string message = announcement(action, i.address, scopes);
        // A failed send is only logged, so that the other interfaces still get their message.
        if (sendto(s_fd, message.data(), message.size(), 0, reinterpret_cast<struct sockaddr *>(&group), sizeof group) <
            0) {
            ZQ_LOGW("WS-Discovery %s on %s not sent: %s", action, i.address.c_str(), strerror(errno));
        }
    }
}

void receive_loop() {
    std::vector<char> buffer(ONVIF_SOAP_MAX_BODY);
    while (s_running.load()) {
        struct pollfd pfd = {s_fd, POLLIN, 0};
        // The 100 ms limit lets the loop look at s_running again when no traffic comes; without
        // it, the join in onvif_discovery_stop could wait forever.
        if (poll(&pfd, 1, 100) <= 0) continue;
        struct sockaddr_in from = {};
        char control[256];
        struct iovec iov = {buffer.data(), buffer.size()};
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(s_fd, &msg, 0);
        // A datagram larger than the buffer arrives cut off and is dropped rather than parsed in
        // part.
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) continue;
        std::string local;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                // Copied out, since control data need not be aligned for the structure.
                memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                // Probes come to the group: the interface tells our own address.
                struct in_addr own = info.ipi_spec_dst;
                // When the kernel gives no usable host address, the arrival interface's index is
                // turned into a name and looked up in the current list. If several addresses carry
                // that name, the last one is taken.
                if (own.s_addr == htonl(INADDR_ANY) || IN_MULTICAST(ntohl(own.s_addr))) {
                    own.s_addr = htonl(INADDR_ANY);
                    char name[IF_NAMESIZE] = {};
                    if (if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name) != nullptr) {
                        for (const interface_address &i : multicast_interfaces()) {
                            if (i.name == name) own = i.in;
                        }
                    }
                }
                // Moves on to the next control message; if none gives an address, local stays
                // empty and the datagram is dropped, because the reply could not say where the
                // camera is.
                if (own.s_addr == htonl(INADDR_ANY)) continue;
                inet_ntop(AF_INET, &own, text, sizeof text);
                local = text;
            }
        }
        if (local.empty()) continue;
        const std::string reply =
            onvif_discovery_answer(std::string_view(buffer.data(), static_cast<size_t>(n)), local, s_scopes);
        if (reply.empty()) continue;
        // The reply goes straight to the address and port the probe was sent from, not to the
        // group.
        sendto(s_fd, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr *>(&from), sizeof from);
    }
}

}  // namespace

std::string onvif_discovery_answer(std::string_view datagram, const std::string &local, const std::string &scopes) {
    onvif_request probe;
    onvif_fault fault;
    // A datagram that cannot be parsed gets no fault reply, only silence; the fault is discarded.
    if (!onvif_soap_parse(datagram, &probe, &fault)) return "";
    if (probe.ns != ONVIF_NS_DISCOVERY || probe.name != "Probe") return "";
    if (!types_match(onvif_child(probe.operation, ONVIF_NS_DISCOVERY, "Types"))) return "";
    if (!scopes_match(onvif_child(probe.operation, ONVIF_NS_DISCOVERY, "Scopes"), scopes)) return "";
    const xmlNode *root = xmlDocGetRootElement(probe.doc.get());
    const xmlNode *head = onvif_child(root, ONVIF_NS_SOAP, "Header");
    const std::string message_id = onvif_child_text(head, nullptr, "MessageID");
    // The id is copied into the reply, so its length is bounded; 256 characters still pass, 257 do
    // not.
    if (message_id.size() > 256) return "";

    onvif_writer out;
    out.begin_envelope(kPrefixes, sizeof kPrefixes / sizeof kPrefixes[0]);
    header(out, "ProbeMatches", kAnonymous, message_id);
    out.begin_body();
    out.open("d:ProbeMatches");
    out.open("d:ProbeMatch");
    description(out, local, scopes);
    out.close();
    out.close();
    out.end_envelope();
    // A reply the writer could not complete is dropped whole instead of being sent in part.
    return out.ok() ? out.take() : "";
}

int32_t onvif_discovery_start(void) {
    if (setting_int(ONVIF_DISCOVERY_SETTING, 0, 0, 1) == 0) {
        ZQ_LOGI("WS-Discovery off (%s=0)", ONVIF_DISCOVERY_SETTING);
        return -1;
    }
    onvif_soap_init();
    s_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    unsigned char ttl = 1;
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(ONVIF_DISCOVERY_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The tests stop at the first failure, so errno below belongs to the call that failed.
    // SO_REUSEADDR must come before bind to have an effect on it, and IP_PKTINFO is what makes the
    // receive loop learn the arrival interface.
    if (s_fd < 0 || setsockopt(s_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(s_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        setsockopt(s_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        bind(s_fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) != 0) {
        printf("WS-Discovery off: UDP port %d cannot be had (%s); %s=0 turns it off\n", ONVIF_DISCOVERY_PORT,
               strerror(errno), ONVIF_DISCOVERY_SETTING);
        if (s_fd >= 0) close(s_fd);
        s_fd = -1;
        return -1;
    }
    int joined = 0;
    for (const interface_address &i : multicast_interfaces()) {
        struct ip_mreq join = {};
        inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &join.imr_multiaddr);
        // Membership is per interface, so the group is joined once for each listed address. A join
        // that fails is just not counted.
        join.imr_interface = i.in;
        if (setsockopt(s_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) ++joined;
    }
    // Not an error: discovery still runs and returns 0, since datagrams sent directly to the port
    // can be received.
    if (joined == 0) ZQ_LOGW("WS-Discovery joined no interface: probes will not reach the camera");
    onvif_state state;
    onvif_state_read(&state);
    // Must be filled before the Hello and before the thread starts, as both read it without a
    // lock.
    s_scopes = onvif_scopes(state);
    // Set before the thread is created, or receive_loop could find it false and end at once.
    s_running = true;
    announce("Hello");
    s_thread = std::thread(receive_loop);
    ZQ_LOGI("WS-Discovery on UDP %d (%d interfaces)", ONVIF_DISCOVERY_PORT, joined);
    return 0;
}

void onvif_discovery_stop(void) {
    // The exchange lets one caller through, so a second stop, or a stop after a failed start, does
    // nothing and never joins a thread that does not exist.
    if (!s_running.exchange(false)) return;
    s_thread.join();
    // Sent after the join, when the thread no longer uses the socket, and before close, because
    // announce sends through the same socket.
    announce("Bye");
    close(s_fd);
    s_fd = -1;
}

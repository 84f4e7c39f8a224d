// SOAP 1.2 envelopes of the ONVIF services: the request parser (libxml2, no
// DTD, no entities, no network, bounded size and depth), the reply writer
// (libxml2's text writer) and the faults both sides agree on.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

constexpr size_t ONVIF_SOAP_MAX_BODY = 64 * 1024;
constexpr int ONVIF_SOAP_MAX_DEPTH = 32;

constexpr char ONVIF_NS_SOAP[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char ONVIF_NS_SOAP11[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char ONVIF_NS_DEVICE[] = "http://www.onvif.org/ver10/device/wsdl";
constexpr char ONVIF_NS_MEDIA[] = "http://www.onvif.org/ver10/media/wsdl";
constexpr char ONVIF_NS_SCHEMA[] = "http://www.onvif.org/ver10/schema";
constexpr char ONVIF_NS_ERROR[] = "http://www.onvif.org/ver10/error";
constexpr char ONVIF_NS_NETWORK[] = "http://www.onvif.org/ver10/network/wsdl";
constexpr char ONVIF_NS_WSSE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr char ONVIF_NS_WSU[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr char ONVIF_NS_ADDRESSING[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr char ONVIF_NS_DISCOVERY[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr char ONVIF_PASSWORD_DIGEST[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

// A refused request: SOAP code, ONVIF subcodes, reason and the HTTP status.
struct onvif_fault {
    const char *code = "env:Sender";  // or env:Receiver, env:VersionMismatch
    const char *subcode = nullptr;    // "ter:InvalidArgVal", ...
    const char *detail = nullptr;     // second-level subcode
    std::string reason;
    int http_status = 400;
};

onvif_fault onvif_fault_make(const char *code, const char *subcode, const char *detail, std::string reason,
                             int http_status);

struct onvif_username_token {
    bool present = false;
    std::string username;
    std::string password;
    std::string password_type;
    std::string nonce;    // base64, as sent
    std::string created;  // xs:dateTime, as sent
};

struct xml_doc_delete {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_delete>;

// One parsed request: the operation is the first element of the Body.
struct onvif_request {
    xml_doc_ptr doc;
    const xmlNode *operation = nullptr;
    std::string ns;    // the operation's namespace
    std::string name;  // its local name
    onvif_username_token token;
};

// The fault of a request over ONVIF_SOAP_MAX_BODY.
onvif_fault onvif_soap_too_large();

// Once per process, before threads parse.
void onvif_soap_init();

// Parses an envelope; false with `fault` set when it is not one this camera
// reads: not well-formed, a DOCTYPE or entity declaration, deeper than
// ONVIF_SOAP_MAX_DEPTH, larger than ONVIF_SOAP_MAX_BODY, not SOAP 1.2, no
// operation in the Body.
bool onvif_soap_parse(std::string_view body, onvif_request *out, onvif_fault *fault);

// Tree helpers; ns nullptr matches any namespace.
const xmlNode *onvif_child(const xmlNode *parent, const char *ns, const char *name);
const xmlNode *onvif_next(const xmlNode *after, const char *ns, const char *name);
std::string onvif_text(const xmlNode *node);  // text content, blanks trimmed; "" for null
bool onvif_has_attr(const xmlNode *node, const char *name);
std::string onvif_attr(const xmlNode *node, const char *name);
// The text of a child, "" when missing.
std::string onvif_child_text(const xmlNode *parent, const char *ns, const char *name);
// A QName's namespace resolved at `node` ("dn:NetworkVideoTransmitter").
std::string onvif_qname_ns(const xmlNode *node, std::string_view qname, std::string *local);

// The reply writer: an envelope with the services' prefixes declared.
class onvif_writer {
public:
    onvif_writer();
    ~onvif_writer();
    onvif_writer(const onvif_writer &) = delete;
    onvif_writer &operator=(const onvif_writer &) = delete;

    bool ok() const { return writer_ != nullptr && ok_; }
    // <env:Envelope ...>[<env:Header>...]<env:Body>
    void begin_envelope(const char *const (*extra_prefixes)[2] = nullptr, size_t extra = 0);
    void begin_body();
    void end_envelope();

    void open(const char *name);
    void attr(const char *name, std::string_view value);
    void text(std::string_view value);
    void close();
    void leaf(const char *name, std::string_view value);
    void leaf(const char *name, long long value);
    void empty(const char *name);

    // The document written so far (after end_envelope: the whole reply).
    std::string take();

private:
    void check(int result);
    xmlBufferPtr buffer_ = nullptr;
    xmlTextWriterPtr writer_ = nullptr;
    bool ok_ = true;
};

// A whole fault envelope.
std::string onvif_fault_envelope(const onvif_fault &fault);

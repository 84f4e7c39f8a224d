/*
 * Reads SOAP 1.2 requests into a libxml2 tree and writes SOAP answers and faults.
 * onvif_soap_parse() runs the parser with its own SAX hooks, which stop at document types and
 * excessive nesting, then checks the envelope's shape and fills the request with the operation
 * node, its name and namespace, and the username token. The onvif_child, onvif_text and onvif_attr
 * helpers walk that tree and accept null nodes, so lookups can be chained. onvif_writer builds the
 * reply in memory and remembers failures; begin_envelope() and begin_body() come first,
 * end_envelope() before take().
 */
#include "onvif_soap.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <string.h>

#include <mutex>

namespace {

// What the SAX hooks found in the parse running on this thread (the reader
// resets the context's own user fields).
struct parse_guard {
    int depth = 0;
    bool too_deep = false;
    bool doctype = false;
};
// Points to a guard on the stack of onvif_soap_parse() and is set only while that parse runs;
// being per thread, it lets several workers parse at once.
thread_local parse_guard *t_guard = nullptr;

parse_guard *guard_of(void *) { return t_guard; }

// A DOCTYPE is refused before its declarations are read, so that no entity
// is ever defined, let alone expanded.
void refuse_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
    guard_of(ctx)->doctype = true;
    // Stopping makes the parser report a plain failure; the flag is what later tells this refusal
    // from malformed XML.
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void refuse_entity(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    guard_of(ctx)->doctype = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void start_element(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int nb_namespaces,
                   const xmlChar **namespaces, int nb_attributes, int nb_defaulted, const xmlChar **attributes) {
    parse_guard *guard = guard_of(ctx);
    // Exactly ONVIF_SOAP_MAX_DEPTH levels are allowed. The element one level deeper never reaches
    // the tree builder, so later recursive walks over the tree stay bounded.
    if (++guard->depth > ONVIF_SOAP_MAX_DEPTH) {
        guard->too_deep = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
        return;
    }
    // Passes the event on to libxml2's standard handler, which builds the tree; without this call
    // the document would stay empty.
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}

void end_element(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri) {
    // Mirrors the increment in start_element, so `depth` counts open elements rather than all
    // elements seen.
    --guard_of(ctx)->depth;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

struct ctxt_delete {
    void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// Compares the local name and the namespace URI, so the prefix a client chose does not matter. A
// null `ns` accepts any namespace.
bool is(const xmlNode *node, const char *ns, const char *name) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return false;
    if (strcmp(reinterpret_cast<const char *>(node->name), name) != 0) return false;
    if (ns == nullptr) return true;
    return node->ns != nullptr && node->ns->href != nullptr &&
           strcmp(reinterpret_cast<const char *>(node->ns->href), ns) == 0;
}

// Looks at the given node itself before its siblings, passing over text and comments; to move on,
// callers pass `child->next`.
const xmlNode *first_element(const xmlNode *node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) return node;
    }
    return nullptr;
}

std::string trim(std::string text) {
    const char *blanks = " \t\r\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// Each lookup yields null when its parent is null, so a missing Header or Security ends at the one
// test below and leaves the token as it was.
void read_token(const xmlNode *header, onvif_username_token *token) {
    const xmlNode *security = onvif_child(header, ONVIF_NS_WSSE, "Security");
    const xmlNode *user = onvif_child(security, ONVIF_NS_WSSE, "UsernameToken");
    if (user == nullptr) return;
    // Set even when name or password turn out empty, so an incomplete token can be told from none.
    token->present = true;
    token->username = onvif_child_text(user, ONVIF_NS_WSSE, "Username");
    const xmlNode *password = onvif_child(user, ONVIF_NS_WSSE, "Password");
    token->password = onvif_text(password);
    token->password_type = onvif_attr(password, "Type");
    token->nonce = onvif_child_text(user, ONVIF_NS_WSSE, "Nonce");
    token->created = onvif_child_text(user, ONVIF_NS_WSU, "Created");
}

}  // namespace

// Subcode and detail are kept as pointers and may be null, so pass string literals or text that
// outlives the fault.
onvif_fault onvif_fault_make(const char *code, const char *subcode, const char *detail, std::string reason,
                             int http_status) {
    onvif_fault fault;
    fault.code = code;
    fault.subcode = subcode;
    fault.detail = detail;
    fault.reason = std::move(reason);
    fault.http_status = http_status;
    return fault;
}

onvif_fault onvif_soap_too_large() {
    return onvif_fault_make("env:Sender", "ter:InvalidArgs", nullptr,
                            "the request is larger than " + std::to_string(ONVIF_SOAP_MAX_BODY) + " bytes", 413);
}

// libxml2 wants its global setup done before several threads parse; the once flag allows the
// server to be started again.
void onvif_soap_init() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// On failure `fault` is filled and `out` is left untouched; on success `out` takes over the
// document.
bool onvif_soap_parse(std::string_view body, onvif_request *out, onvif_fault *fault) {
    auto sender = [&](const char *subcode, std::string reason) {
        *fault = onvif_fault_make("env:Sender", subcode, nullptr, std::move(reason), 400);
        return false;
    };
    // Checked here as well as in the server, for callers with a body of their own; it also keeps
    // the size within the int that xmlCtxtReadMemory takes.
    if (body.size() > ONVIF_SOAP_MAX_BODY) {
        *fault = onvif_fault_make("env:Sender", "ter:InvalidArgs", nullptr,
                                  "the request is larger than " + std::to_string(ONVIF_SOAP_MAX_BODY) + " bytes", 413);
        return false;
    }
    if (body.empty()) return sender("ter:WellFormed", "the request has no body");

    std::unique_ptr<xmlParserCtxt, ctxt_delete> ctxt(xmlNewParserCtxt());
    if (ctxt == nullptr || ctxt->sax == nullptr) {
        *fault = onvif_fault_make("env:Receiver", nullptr, nullptr, "no memory to read the request", 500);
        return false;
    }
    parse_guard guard;
    t_guard = &guard;
    // The hooks go into this context's own handler table, so other parses in the process keep the
    // standard behaviour.
    ctxt->sax->internalSubset = refuse_doctype;
    ctxt->sax->externalSubset = refuse_doctype;
    ctxt->sax->entityDecl = refuse_entity;
    ctxt->sax->startElementNs = start_element;
    ctxt->sax->endElementNs = end_element;
    // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading or
    // validation, nothing fetched from the network.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xml_doc_ptr doc(
        xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), "request.xml", nullptr, options));
    // Cleared before any return below, since the guard dies with this function.
    t_guard = nullptr;
    // The two specific reasons come before the general one: a stopped parse also counts as not
    // well-formed, and the client would otherwise be told only that.
    if (guard.doctype) return sender("ter:WellFormed", "document type and entity declarations are refused");
    if (guard.too_deep) {
        return sender("ter:WellFormed",
                      "the request nests deeper than " + std::to_string(ONVIF_SOAP_MAX_DEPTH) + " elements");
    }
    if (doc == nullptr || !ctxt->wellFormed) return sender("ter:WellFormed", "the request is not well-formed XML");
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        return sender("ter:WellFormed", "document type declarations are refused");
    }

    const xmlNode *root = xmlDocGetRootElement(doc.get());
    // An older SOAP version gets the fault code made for it, so the client can tell it from an
    // envelope that is unknown altogether.
    if (is(root, ONVIF_NS_SOAP11, "Envelope")) {
        *fault = onvif_fault_make("env:VersionMismatch", nullptr, nullptr, "only SOAP 1.2 envelopes are served", 400);
        return false;
    }
    if (!is(root, ONVIF_NS_SOAP, "Envelope")) return sender("ter:Namespace", "the request is no SOAP 1.2 envelope");
    const xmlNode *header = nullptr;
    const xmlNode *soap_body = nullptr;
    for (const xmlNode *child = first_element(root->children); child != nullptr; child = first_element(child->next)) {
        // Allows at most one Header, which must precede the Body, and exactly one Body. A second
        // of either, a Header after the Body or a foreign element ends in the refusal below.
        if (is(child, ONVIF_NS_SOAP, "Header") && header == nullptr && soap_body == nullptr) {
            header = child;
        } else if (is(child, ONVIF_NS_SOAP, "Body") && soap_body == nullptr) {
            soap_body = child;
        } else {
            return sender("ter:TagMismatch", "the envelope holds an unexpected element");
        }
    }
    if (soap_body == nullptr) return sender("ter:MissingAttr", "the envelope has no Body");
    // The first element in the Body names the operation; later siblings are not looked at.
    const xmlNode *operation = first_element(soap_body->children);
    if (operation == nullptr) return sender("ter:MissingAttr", "the Body names no operation");
    if (operation->ns == nullptr || operation->ns->href == nullptr) {
        return sender("ter:Namespace", "the operation has no namespace");
    }
    out->operation = operation;
    out->ns = reinterpret_cast<const char *>(operation->ns->href);
    out->name = reinterpret_cast<const char *>(operation->name);
    read_token(header, &out->token);
    // The operation node belongs to this document, so the tree moves along with the pointer and
    // lives as long as the request.
    out->doc = std::move(doc);
    return true;
}

// Starts behind `after` and stays among its siblings, so a loop can begin with onvif_child() and
// go on through repeated elements.
const xmlNode *onvif_next(const xmlNode *after, const char *ns, const char *name) {
    for (const xmlNode *node = after != nullptr ? after->next : nullptr; node != nullptr; node = node->next) {
        if (is(node, ns, name)) return node;
    }
    return nullptr;
}

// Searches direct children only, so an element of the same name deeper down is not found by
// accident.
const xmlNode *onvif_child(const xmlNode *parent, const char *ns, const char *name) {
    if (parent == nullptr) return nullptr;
    for (const xmlNode *node = parent->children; node != nullptr; node = node->next) {
        if (is(node, ns, name)) return node;
    }
    return nullptr;
}

std::string onvif_text(const xmlNode *node) {
    if (node == nullptr) return "";
    // Returns an allocated copy with the text of all descendants, which must go back through
    // xmlFree.
    xmlChar *content = xmlNodeGetContent(node);
    if (content == nullptr) return "";
    std::string text = reinterpret_cast<const char *>(content);
    xmlFree(content);
    return trim(std::move(text));
}

// Tells an attribute that is present but empty from a missing one; onvif_attr() returns "" for
// both.
bool onvif_has_attr(const xmlNode *node, const char *name) {
    return node != nullptr && xmlHasProp(node, reinterpret_cast<const xmlChar *>(name)) != nullptr;
}

std::string onvif_attr(const xmlNode *node, const char *name) {
    if (node == nullptr) return "";
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) return "";
    std::string text = reinterpret_cast<const char *>(value);
    xmlFree(value);
    return trim(std::move(text));
}

std::string onvif_child_text(const xmlNode *parent, const char *ns, const char *name) {
    return onvif_text(onvif_child(parent, ns, name));
}

// Resolves a prefixed name found in content, where the parser does not do it. "tt:Name" gives
// local "Name" and the URI bound to "tt" at this node; "Name" uses the default namespace. An
// unbound prefix returns "". Unlike in the other helpers, `node` must not be null.
std::string onvif_qname_ns(const xmlNode *node, std::string_view qname, std::string *local) {
    size_t colon = qname.find(':');
    std::string prefix = colon == std::string_view::npos ? "" : std::string(qname.substr(0, colon));
    *local = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    xmlNs *ns = xmlSearchNs(node->doc, const_cast<xmlNode *>(node),
                            prefix.empty() ? nullptr : reinterpret_cast<const xmlChar *>(prefix.c_str()));
    if (ns == nullptr || ns->href == nullptr) return "";
    return reinterpret_cast<const char *>(ns->href);
}

// The 0 turns compression off. If either allocation fails, writer_ stays null and the writing
// methods do nothing.
onvif_writer::onvif_writer() {
    buffer_ = xmlBufferCreate();
    if (buffer_ != nullptr) writer_ = xmlNewTextWriterMemory(buffer_, 0);
}

// The writer goes first because it may still flush into the buffer when freed.
onvif_writer::~onvif_writer() {
    if (writer_ != nullptr) xmlFreeTextWriter(writer_);
    if (buffer_ != nullptr) xmlBufferFree(buffer_);
}

// A failure is never reset here, so callers may write a whole answer and ask once at the end.
void onvif_writer::check(int result) {
    if (result < 0) ok_ = false;
}

void onvif_writer::begin_envelope(const char *const (*extra_prefixes)[2], size_t extra) {
    if (writer_ == nullptr) return;
    static const char *const kPrefixes[][2] = {
        {"xmlns:env", ONVIF_NS_SOAP  },
        {"xmlns:tds", ONVIF_NS_DEVICE},
        {"xmlns:trt", ONVIF_NS_MEDIA },
        {"xmlns:tt",  ONVIF_NS_SCHEMA},
        {"xmlns:ter", ONVIF_NS_ERROR },
    };
    check(xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", nullptr));
    open("env:Envelope");
    // Declaring the prefixes on the root lets handlers write names such as "tt:..." anywhere below
    // without declaring them again.
    for (const auto &p : kPrefixes) attr(p[0], p[1]);
    for (size_t i = 0; i < extra; ++i) attr(extra_prefixes[i][0], extra_prefixes[i][1]);
}

void onvif_writer::begin_body() { open("env:Body"); }

void onvif_writer::end_envelope() {
    if (writer_ == nullptr) return;
    // Ending the document closes every element still open, which is why Body and Envelope are
    // never closed by hand.
    check(xmlTextWriterEndDocument(writer_));
}

void onvif_writer::open(const char *name) {
    if (writer_ != nullptr) check(xmlTextWriterStartElement(writer_, reinterpret_cast<const xmlChar *>(name)));
}

// Works only directly after open(), before any text or child. The copy supplies the terminating
// zero that a string_view need not have.
void onvif_writer::attr(const char *name, std::string_view value) {
    if (writer_ == nullptr) return;
    std::string copy(value);
    check(xmlTextWriterWriteAttribute(writer_, reinterpret_cast<const xmlChar *>(name),
                                      reinterpret_cast<const xmlChar *>(copy.c_str())));
}

// Escapes markup as it writes, so "a<b" becomes "a&lt;b" and values can be passed in raw.
void onvif_writer::text(std::string_view value) {
    if (writer_ == nullptr) return;
    std::string copy(value);
    check(xmlTextWriterWriteString(writer_, reinterpret_cast<const xmlChar *>(copy.c_str())));
}

void onvif_writer::close() {
    if (writer_ != nullptr) check(xmlTextWriterEndElement(writer_));
}

void onvif_writer::leaf(const char *name, std::string_view value) {
    open(name);
    text(value);
    close();
}

void onvif_writer::leaf(const char *name, long long value) { leaf(name, std::to_string(value)); }

void onvif_writer::empty(const char *name) {
    open(name);
    close();
}

std::string onvif_writer::take() {
    if (writer_ == nullptr) return "";
    // Pushes out what the writer still holds; without it the copy could miss the end of the
    // document.
    xmlTextWriterFlush(writer_);
    return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer_)),
                       static_cast<size_t>(xmlBufferLength(buffer_)));
}

// Subcodes nest: the detail sits inside the subcode and is left out when there is no subcode.
// "env:Sender" with "ter:NotAuthorized" and no detail gives a Value and one Subcode level.
std::string onvif_fault_envelope(const onvif_fault &fault) {
    onvif_writer out;
    out.begin_envelope();
    out.begin_body();
    out.open("env:Fault");
    out.open("env:Code");
    out.leaf("env:Value", fault.code);
    if (fault.subcode != nullptr) {
        out.open("env:Subcode");
        out.leaf("env:Value", fault.subcode);
        if (fault.detail != nullptr) {
            out.open("env:Subcode");
            out.leaf("env:Value", fault.detail);
            out.close();
        }
        out.close();
    }
    out.close();
    out.open("env:Reason");
    out.open("env:Text");
    out.attr("xml:lang", "en");
    out.text(fault.reason);
    // These three close Text, Reason and Fault, in that order.
    out.close();
    out.close();
    out.close();
    out.end_envelope();
    return out.take();
}

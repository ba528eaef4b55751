/*
 * Fills in and signs an enveloped XML signature template. The template is parsed with every
 * external load refused, and the chosen ds:Signature is found. For each Reference, its octets are
 * gathered: a same-document fragment is canonicalised through libxml2 with a visibility callback,
 * while a plain file name is read from the reference folders. Those octets are hashed with GnuTLS
 * and written as Base64 into the DigestValue. Only after all digests are in place is SignedInfo
 * canonicalised and signed, because the DigestValues sit inside it. The signer's certificate then
 * goes into KeyInfo and the document is serialised. xmlRunTask links a task to a token key, and
 * the page-file helpers map confined-file results to the component's error codes.
 */
#include "component/xml_sign.h"

#include <gnutls/crypto.h>
#include <libxml/SAX2.h>
#include <libxml/c14n.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "component/cms.h"
#include "component/token_binding.h"
#include "platform/confined_files.h"
#include "platform/paths.h"

namespace qm::component {

namespace {

// Compared with the element's namespace URI, not its prefix, so any prefix bound to it (or a
// default namespace) matches.
constexpr char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
// A Transform with this Algorithm makes referenceData hide the enclosing Signature from the
// reference's canonical output.
constexpr char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Whether canonical output keeps the document's comments.
enum class Comments { kDropped, kKept };

// Each Algorithm URI maps to a libxml2 C14N mode; the WithComments form shares the mode and only
// flips whether comments are kept.
struct Canonicalization {
  const char* uri;
  int mode;
  Comments comments;
};
// Matched by exact string comparison in c14nOf; any URI not listed here turns into
// kErrXmlTemplate.
constexpr Canonicalization kCanonicalizations[] = {
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, Comments::kDropped},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, Comments::kKept},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, Comments::kDropped},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0,
     Comments::kKept},
    {"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, Comments::kDropped},
    {"http://www.w3.org/2006/12/xml-c14n11#WithComments", XML_C14N_1_1, Comments::kKept},
};

struct DigestMethod {
  const char* uri;
  gnutls_digest_algorithm_t digest;
};
// Looked up by exact Algorithm text; the URIs are distinct, so at most one entry matches.
constexpr DigestMethod kDigestMethods[] = {
    {"http://www.w3.org/2000/09/xmldsig#sha1", GNUTLS_DIG_SHA1},
    {"http://www.w3.org/2001/04/xmldsig-more#sha224", GNUTLS_DIG_SHA224},
    {"http://www.w3.org/2001/04/xmlenc#sha256", GNUTLS_DIG_SHA256},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", GNUTLS_DIG_SHA384},
    {"http://www.w3.org/2001/04/xmlenc#sha512", GNUTLS_DIG_SHA512},
};

struct SignatureMethod {
  const char* uri;
  gnutls_pk_algorithm_t algorithm;
  gnutls_digest_algorithm_t digest;
};
// The algorithm must equal the signer key's algorithm (else kErrKeyType), and the digest is handed
// to the signer.
constexpr SignatureMethod kSignatureMethods[] = {
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", GNUTLS_PK_RSA, GNUTLS_DIG_SHA1},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", GNUTLS_PK_RSA, GNUTLS_DIG_SHA256},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", GNUTLS_PK_RSA, GNUTLS_DIG_SHA384},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", GNUTLS_PK_RSA, GNUTLS_DIG_SHA512},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", GNUTLS_PK_ECDSA, GNUTLS_DIG_SHA256},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", GNUTLS_PK_ECDSA, GNUTLS_DIG_SHA384},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", GNUTLS_PK_ECDSA, GNUTLS_DIG_SHA512},
};

// Deleters let every early return free the document and the parser context.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

struct ParserFree {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
using Parser = std::unique_ptr<xmlParserCtxt, ParserFree>;

// Entities of a template: the internal ones (declared in the document itself) are expanded, so
// the digests cover the text a reader sees; external ones are never looked up, neither on disk
// nor on the network. The parser asks these before it would load anything.
bool* externalFlag(void* context) {
  // _private holds the address of parseTemplate's local flag; the hooks set it so that the parse
  // ends in kErrXmlEntity.
  return static_cast<bool*>(static_cast<xmlParserCtxt*>(context)->_private);
}
// A null entity counts as not external, so undeclared names fall through to the default lookup and
// show up later as reference nodes.
bool isExternal(const xmlEntity* entity) {
  return entity != nullptr && entity->etype != XML_INTERNAL_GENERAL_ENTITY &&
         entity->etype != XML_INTERNAL_PARAMETER_ENTITY &&
         entity->etype != XML_INTERNAL_PREDEFINED_ENTITY;
}
xmlEntity* internalEntity(void* context, const xmlChar* name) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  // Looks the name up in the document being built. An external entity is flagged and left
  // unresolved, so the parser never tries to expand it.
  if (parser->myDoc != nullptr && isExternal(xmlGetDocEntity(parser->myDoc, name))) {
    *externalFlag(context) = true;
    return nullptr;
  }
  return xmlSAX2GetEntity(context, name);
}
xmlEntity* internalParameterEntity(void* context, const xmlChar* name) {
  xmlEntity* entity = xmlSAX2GetParameterEntity(context, name);
  if (isExternal(entity)) {
    *externalFlag(context) = true;
    return nullptr;
  }
  return entity;
}
// resolveEntity always refuses, whatever the public or system id.
xmlParserInput* noExternalInput(void* context, const xmlChar*, const xmlChar*) {
  *externalFlag(context) = true;
  return nullptr;
}
// A no-op, so an external DTD named in the DOCTYPE is never read.
void noExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// libxml2 loads external entities itself whenever the hooks above give no answer (and the DTD
// through the same door), so the process-wide loader refuses every load while a page's template
// is parsed: nothing is opened, neither a file (a FIFO would hang the request) nor the network.
// The previous loader comes back afterwards, so none of this library's code stays installed.
xmlParserInput* refuseExternalLoad(const char*, const char*, xmlParserCtxt* context) {
  // Only a parse that carries the flag gets marked; any other load during this window is refused
  // without a mark.
  if (context != nullptr && context->_private != nullptr) *externalFlag(context) = true;
  return nullptr;
}
// RAII guard: the constructor saves the current loader and installs the refusing one, and the
// destructor restores it on every return path of parseTemplate.
class ExternalLoadsRefused {
 public:
  ExternalLoadsRefused() : previous_(xmlGetExternalEntityLoader()) {
    xmlSetExternalEntityLoader(&refuseExternalLoad);
  }
  ~ExternalLoadsRefused() { xmlSetExternalEntityLoader(previous_); }
  ExternalLoadsRefused(const ExternalLoadsRefused&) = delete;
  ExternalLoadsRefused& operator=(const ExternalLoadsRefused&) = delete;

 private:
  xmlExternalEntityLoader previous_;
};

// An entity reference left in the tree: one the document uses without declaring it.
bool hasEntityReference(xmlNode* node) {
  // Walks the siblings and recurses into element children. With substitution on, declared entities
  // are expanded, so any reference node left here names an undeclared entity.
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ENTITY_REF_NODE) return true;
    if (node->type == XML_ELEMENT_NODE && hasEntityReference(node->children)) return true;
  }
  return false;
}

// kErrXmlParse when not well-formed (an entity expansion bomb included: the parser's own
// amplification limit stays on), kErrXmlEntity when the document needs an entity it does not
// declare itself.
Result<Doc> parseTemplate(std::string_view xml, XmlFrom from) {
  // Placed before the context is created, so the refusing loader covers the whole parse.
  ExternalLoadsRefused refused;
  Parser parser(xmlNewParserCtxt());
  // The hook assignments below would dereference a null sax table.
  if (!parser || parser->sax == nullptr) return kErrInternal;
  bool external = false;
  parser->_private = &external;
  parser->sax->getEntity = &internalEntity;
  parser->sax->getParameterEntity = &internalParameterEntity;
  parser->sax->resolveEntity = &noExternalInput;
  parser->sax->externalSubset = &noExternalSubset;
  // Text input is forced to UTF-8, while file bytes are decoded as their declaration says. NOENT
  // substitutes entities, and errors and warnings are kept off stderr.
  Doc doc(xmlCtxtReadMemory(
      parser.get(), xml.data(), static_cast<int>(xml.size()), nullptr,
      from == XmlFrom::kFile ? nullptr : "UTF-8",
      XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Checked before the document itself, so an external reference reports kErrXmlEntity even when
  // the parse also failed.
  if (external) return kErrXmlEntity;
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) return kErrXmlParse;
  if (hasEntityReference(xmlDocGetRootElement(doc.get()))) return kErrXmlEntity;
  return doc;
}

// A missing attribute and an empty one both give ""; use hasAttribute to tell them apart.
std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return "";
  std::string text(reinterpret_cast<char*>(value));
  xmlFree(value);
  return text;
}
bool hasAttribute(xmlNode* node, const char* name) {
  return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

bool isDsig(xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), kDsigNs) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Direct children only; the first match in document order wins.
xmlNode* dsigChild(xmlNode* parent, const char* name) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (isDsig(child, name)) return child;
  }
  return nullptr;
}

bool hasElementChildren(xmlNode* node) {
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// Concatenated text of the node and all of its descendants; returns "" when libxml2 returns null.
std::string content(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (value == nullptr) return "";
  std::string text(reinterpret_cast<char*>(value));
  xmlFree(value);
  return text;
}

void setContent(xmlNode* node, const std::string& text) {
  xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(text.c_str()));
}

// Pre-order, depth-first search over node, its following siblings and their descendants; returns
// the first element that matches.
xmlNode* findElement(xmlNode* node, const std::function<bool(xmlNode*)>& match) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (match(node)) return node;
    if (xmlNode* found = findElement(node->children, match)) return found;
  }
  return nullptr;
}

// True when root is node itself or one of its ancestors.
bool inside(xmlNode* node, xmlNode* root) {
  for (; node != nullptr; node = node->parent) {
    if (node == root) return true;
  }
  return false;
}

struct Visibility {
  xmlNode* root = nullptr;      // null: the whole document
  xmlNode* excluded = nullptr;  // the enveloping signature, when its transform applies
};

// C14N visibility callback: a node is output when it lies under root (if set) and not under
// excluded. For example, with URI "#a" and an enveloped transform, only the element with Id "a" is
// output, minus the Signature inside it.
int isVisible(void* context, xmlNode* node, xmlNode* parent) {
  const auto* visibility = static_cast<const Visibility*>(context);
  // Namespace nodes are xmlNs, not xmlNode; their element is `parent`.
  xmlNode* subject = node != nullptr && node->type == XML_NAMESPACE_DECL ? parent : node;
  if (subject == nullptr) return 0;
  if (visibility->root != nullptr && !inside(subject, visibility->root)) return 0;
  if (visibility->excluded != nullptr && inside(subject, visibility->excluded)) return 0;
  return 1;
}

// Returning the full length tells libxml2 that every byte was taken.
int appendOutput(void* context, const char* buffer, int length) {
  static_cast<std::string*>(context)->append(buffer, static_cast<std::size_t>(length));
  return length;
}

// The defaults, inclusive C14N 1.0 without comments, apply when a reference names no
// canonicalisation transform.
struct C14nChoice {
  int mode = XML_C14N_1_0;
  Comments comments = Comments::kDropped;
  std::vector<std::string> prefixes;  // exclusive canonicalisation's InclusiveNamespaces
};

// Reads a canonicalisation method element; false for an unknown algorithm.
bool c14nOf(xmlNode* method, C14nChoice& choice) {
  // Prefixes come from InclusiveNamespaces children, matched by local name only. PrefixList "ds
  // xs" splits on whitespace into ds and xs, and empty runs are skipped.
  std::string uri = attribute(method, "Algorithm");
  for (const Canonicalization& known : kCanonicalizations) {
    if (uri == known.uri) {
      choice.mode = known.mode;
      choice.comments = known.comments;
      // Cleared so that a later canonicalisation transform replaces, rather than adds to, an
      // earlier one's prefixes.
      choice.prefixes.clear();
      for (xmlNode* child = method->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE &&
            std::strcmp(reinterpret_cast<const char*>(child->name), "InclusiveNamespaces") == 0) {
          std::string list = attribute(child, "PrefixList");
          for (std::size_t start = 0; start < list.size();) {
            std::size_t end = list.find_first_of(" \t\r\n", start);
            if (end == std::string::npos) end = list.size();
            if (end > start) choice.prefixes.push_back(list.substr(start, end - start));
            start = end + 1;
          }
        }
      }
      return true;
    }
  }
  return false;
}

// The comments argument overrides choice.comments, so references can drop comments while
// SignedInfo follows its own method.
Result<std::string> canonical(xmlDoc* doc, const Visibility& visibility, const C14nChoice& choice,
                              Comments comments) {
  std::string out;
  xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(&appendOutput, nullptr, &out, nullptr);
  if (buffer == nullptr) return kErrInternal;
  // A null-terminated array pointing into choice.prefixes' strings, which stay alive for the call;
  // only exclusive mode receives it.
  std::vector<xmlChar*> prefixes;
  for (const std::string& prefix : choice.prefixes) {
    prefixes.push_back(const_cast<xmlChar*>(reinterpret_cast<const xmlChar*>(prefix.c_str())));
  }
  prefixes.push_back(nullptr);
  int status = xmlC14NExecute(doc, &isVisible, const_cast<Visibility*>(&visibility), choice.mode,
                              choice.mode == XML_C14N_EXCLUSIVE_1_0 ? prefixes.data() : nullptr,
                              comments == Comments::kKept ? 1 : 0, buffer);
  // The buffer is closed before the status is checked, so it is released on both the success and
  // the failure path.
  if (xmlOutputBufferClose(buffer) < 0 || status < 0) return kErrXmlTemplate;
  return out;
}

Result<std::string> digestOf(std::string_view data, gnutls_digest_algorithm_t algorithm) {
  // Raw digest bytes sized by the algorithm, e.g. 32 for SHA-256; the caller Base64-encodes them.
  std::string out(gnutls_hash_get_len(algorithm), '\0');
  if (gnutls_hash_fast(algorithm, data.data(), data.size(), out.data()) < 0) return kErrInternal;
  return out;
}

bool plainFileName(const std::string& name) {
  // No slash is allowed, so a name never reaches into a subfolder. A leading dot rejects ".", ".."
  // and hidden names: "data.xml" passes, "../x" fails.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The octets a reference covers.
Result<std::string> referenceData(xmlDoc* doc, xmlNode* signature, xmlNode* reference,
                                  const XmlJob& job) {
  // URI is required, but URI="" is allowed and means the whole document.
  if (!hasAttribute(reference, "URI")) return kErrXmlReference;
  std::string uri = attribute(reference, "URI");
  xmlNode* transforms = dsigChild(reference, "Transforms");

  if (!uri.empty() && uri[0] != '#') {
    // A detached file, looked up by plain name in the reference folders.
    if (transforms != nullptr && hasElementChildren(transforms)) return kErrXmlTemplate;
    if (!plainFileName(uri)) return kErrXmlReference;
    // The folders were checked when set; each file is checked again as it is read.
    std::string folder = platform::downloadFolder();
    // The first folder holding the file wins. A refused or missing file moves on to the next
    // folder, and any other failure ends the lookup.
    for (const std::string& dir : job.referenceDirs) {
      std::string bytes;
      switch (platform::readConfinedFile(folder, dir + "/" + uri, kMaxDataBytes, bytes)) {
        case platform::ConfinedResult::kOk:
          return bytes;
        case platform::ConfinedResult::kRefused:
        case platform::ConfinedResult::kMissing:
          continue;
        default:
          return kErrXmlReference;
      }
    }
    return kErrXmlReference;
  }

  Visibility visibility;
  if (!uri.empty()) {
    // "#a" gives id "a", matched against Id, ID or id; the first element in document order wins.
    std::string id = uri.substr(1);
    visibility.root = findElement(xmlDocGetRootElement(doc), [&](xmlNode* node) {
      for (const char* name : {"Id", "ID", "id"}) {
        if (hasAttribute(node, name) && attribute(node, name) == id) return true;
      }
      return false;
    });
    if (visibility.root == nullptr) return kErrXmlReference;
  }
  C14nChoice choice;
  if (transforms != nullptr) {
    // Each child element must be a ds:Transform. Enveloped sets the exclusion, anything else must
    // be a known canonicalisation, and the last one wins.
    for (xmlNode* transform = transforms->children; transform != nullptr;
         transform = transform->next) {
      if (transform->type != XML_ELEMENT_NODE) continue;
      if (!isDsig(transform, "Transform")) return kErrXmlTemplate;
      if (attribute(transform, "Algorithm") == kEnveloped) {
        visibility.excluded = signature;
      } else if (!c14nOf(transform, choice)) {
        return kErrXmlTemplate;
      }
    }
  }
  // Same-document references drop comments whatever the canonicalisation says.
  return canonical(doc, visibility, choice, Comments::kDropped);
}

// Fixed-size r || s, as XML signatures carry ECDSA values.
Result<std::string> ecdsaRaw(const std::string& derSignature, unsigned bits) {
  // GnuTLS returns ECDSA as DER, while XML signatures carry the fixed-size r || s form.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(derSignature.data())),
                    static_cast<unsigned>(derSignature.size())};
  gnutls_datum_t r{}, s{};
  if (gnutls_decode_rs_value(&in, &r, &s) < 0) return kErrSign;
  // P-256 gives 256 bits, hence 32 bytes. A DER r of 33 bytes with a leading zero is stripped to
  // 32, and a 31-byte s is left-padded, giving 64 bytes in all.
  std::size_t size = (bits + 7) / 8;
  auto fixed = [size](const gnutls_datum_t& value) -> std::optional<std::string> {
    std::string_view bytes(reinterpret_cast<const char*>(value.data), value.size);
    while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
    if (bytes.size() > size) return std::nullopt;
    return std::string(size - bytes.size(), '\0') + std::string(bytes);
  };
  auto rText = fixed(r), sText = fixed(s);
  // Freed before the results are checked, so nothing leaks on the kErrSign path.
  gnutls_free(r.data);
  gnutls_free(s.data);
  if (!rText || !sText) return kErrSign;
  return *rText + *sText;
}

// Acts only when KeyInfo exists. X509Data or X509Certificate is created only where its parent has
// no other element, and a certificate element with non-blank text is kept as it is.
void placeCertificate(xmlNode* signature, const std::string& certificate) {
  xmlNode* keyInfo = dsigChild(signature, "KeyInfo");
  if (keyInfo == nullptr || certificate.empty()) return;
  xmlNode* data = dsigChild(keyInfo, "X509Data");
  if (data == nullptr) {
    if (hasElementChildren(keyInfo)) return;  // the page chose another key form
    data =
        xmlNewChild(keyInfo, signature->ns, reinterpret_cast<const xmlChar*>("X509Data"), nullptr);
  }
  xmlNode* element = dsigChild(data, "X509Certificate");
  if (element == nullptr) {
    if (hasElementChildren(data)) return;
    xmlNewChild(data, signature->ns, reinterpret_cast<const xmlChar*>("X509Certificate"),
                reinterpret_cast<const xmlChar*>(certificate.c_str()));
  } else if (content(element).find_first_not_of(" \t\r\n") == std::string::npos) {
    setContent(element, certificate);
  }
}

}  // namespace

Result<std::string> xmlSignTemplate(const XmlJob& job) {
  if (job.xml.empty()) return kErrMissingParameter;
  if (job.xml.size() > kMaxDataBytes) return kErrTooLarge;
  // Initialises libxml2's global state before the first parse.
  xmlInitParser();
  Result<Doc> parsed = parseTemplate(job.xml, job.from);
  if (!parsed.ok()) return parsed.error;
  Doc doc = std::move(parsed.value);

  // The first Signature in document order whose Id matches, or the very first one when signId is
  // empty.
  xmlNode* signature = findElement(xmlDocGetRootElement(doc.get()), [&](xmlNode* node) {
    return isDsig(node, "Signature") && (job.signId.empty() || attribute(node, "Id") == job.signId);
  });
  if (signature == nullptr) return kErrXmlNoSignature;
  xmlNode* signedInfo = dsigChild(signature, "SignedInfo");
  xmlNode* signatureValue = dsigChild(signature, "SignatureValue");
  xmlNode* c14nMethod = signedInfo ? dsigChild(signedInfo, "CanonicalizationMethod") : nullptr;
  xmlNode* signatureMethod = signedInfo ? dsigChild(signedInfo, "SignatureMethod") : nullptr;
  if (signedInfo == nullptr || signatureValue == nullptr || c14nMethod == nullptr ||
      signatureMethod == nullptr) {
    return kErrXmlTemplate;
  }

  // Goes through SignedInfo's References in order. Under kKeep, each DigestValue must already hold
  // text; otherwise it is recomputed and overwritten.
  int references = 0;
  for (xmlNode* reference = signedInfo->children; reference != nullptr;
       reference = reference->next) {
    if (!isDsig(reference, "Reference")) continue;
    ++references;
    xmlNode* digestMethod = dsigChild(reference, "DigestMethod");
    xmlNode* digestValue = dsigChild(reference, "DigestValue");
    if (digestMethod == nullptr || digestValue == nullptr) return kErrXmlTemplate;
    if (job.digests == XmlDigests::kKeep) {
      if (content(digestValue).find_first_not_of(" \t\r\n") == std::string::npos) {
        return kErrXmlNoDigest;
      }
      continue;
    }
    std::string uri = attribute(digestMethod, "Algorithm");
    const DigestMethod* method = nullptr;
    for (const DigestMethod& known : kDigestMethods) {
      if (uri == known.uri) method = &known;
    }
    if (method == nullptr) return kErrXmlTemplate;
    Result<std::string> data = referenceData(doc.get(), signature, reference, job);
    if (!data.ok()) return data.error;
    Result<std::string> digest = digestOf(data.value, method->digest);
    if (!digest.ok()) return digest.error;
    setContent(digestValue, base64Encode(digest.value));
  }
  // A SignedInfo without any Reference is rejected in both digest modes.
  if (references == 0) return kErrXmlTemplate;

  // Without a signer, SignatureValue and KeyInfo are left exactly as the template had them.
  if (job.signer != nullptr) {
    std::string uri = attribute(signatureMethod, "Algorithm");
    const SignatureMethod* method = nullptr;
    for (const SignatureMethod& known : kSignatureMethods) {
      if (uri == known.uri) method = &known;
    }
    if (method == nullptr) return kErrXmlTemplate;
    // E.g. rsa-sha256 with an ECDSA key fails here, before anything is sent to the token.
    if (method->algorithm != job.signer->algorithm) return kErrKeyType;
    C14nChoice choice;
    if (!c14nOf(c14nMethod, choice)) return kErrXmlTemplate;
    Visibility visibility;
    // Only SignedInfo is canonicalised, and it keeps or drops comments as its
    // CanonicalizationMethod names, unlike the references.
    visibility.root = signedInfo;
    Result<std::string> signedBytes = canonical(doc.get(), visibility, choice, choice.comments);
    if (!signedBytes.ok()) return signedBytes.error;
    Result<std::string> value = job.signer->sign(signedBytes.value, method->digest);
    if (!value.ok()) return value.error;
    if (method->algorithm == GNUTLS_PK_ECDSA) {
      value = ecdsaRaw(value.value, job.signer->bits);
      if (!value.ok()) return value.error;
    }
    setContent(signatureValue, base64Encode(value.value));
    placeCertificate(signature, job.signer->certificateBase64);
  }

  xmlChar* out = nullptr;
  int size = 0;
  // kDocument reuses the declared encoding when there is one, and falls back to UTF-8 otherwise.
  const char* encoding = job.encoding == XmlEncoding::kDocument && doc->encoding != nullptr
                             ? reinterpret_cast<const char*>(doc->encoding)
                             : "UTF-8";
  xmlDocDumpMemoryEnc(doc.get(), &out, &size, encoding);
  if (out == nullptr) return kErrInternal;
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return text;
}

// Only kOk and kTooLarge are passed through; every other confined result becomes kErrFileRead.
Result<std::string> readPageFile(const std::string& path) {
  if (path.empty()) return kErrMissingParameter;
  std::string bytes;
  switch (platform::readConfinedFile(platform::downloadFolder(), path, kMaxDataBytes, bytes)) {
    case platform::ConfinedResult::kOk:
      return bytes;
    case platform::ConfinedResult::kTooLarge:
      return kErrTooLarge;
    default:
      return kErrFileRead;
  }
}

ErrorCode createPageFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return kErrMissingParameter;
  // Only an existing file maps to kErrFileExists; every other failure becomes kErrFileWrite.
  switch (platform::createConfinedFile(platform::downloadFolder(), path, bytes)) {
    case platform::ConfinedResult::kOk:
      return kOk;
    case platform::ConfinedResult::kExists:
      return kErrFileExists;
    default:
      return kErrFileWrite;
  }
}

ErrorCode checkPageFolder(const std::string& path) {
  bool inside = platform::checkConfinedFolder(platform::downloadFolder(), path) ==
                platform::ConfinedResult::kOk;
  return inside ? kOk : kErrFileRead;
}

// fileBytes outlives job, whose xml is only a view into it or into task.source.
Result<std::string> xmlRunTask(const XmlTask& task, const std::vector<std::string>& referenceDirs,
                               TokenBinding& token, Secret* pin) {
  if (task.source.empty()) return kErrMissingParameter;
  std::string fileBytes;
  if (task.from == XmlFrom::kFile) {
    Result<std::string> bytes = readPageFile(task.source);
    if (!bytes.ok()) return bytes.error;
    fileBytes = std::move(bytes.value);
  }
  XmlJob job;
  job.xml = task.from == XmlFrom::kFile ? fileBytes : task.source;
  job.from = task.from;
  job.encoding = task.encoding;
  job.signId = task.signId;
  job.digests = task.digests;
  job.referenceDirs = referenceDirs;
  // Digests-only work never touches the token or the PIN.
  if (task.signing == XmlSigning::kDigestsOnly) return xmlSignTemplate(job);

  // withKey may run this lambda a second time with a freshly imported key. Each run builds a new
  // signer and reparses the template, so no state carries over between runs.
  return token.withKey(pin, kTypeSignature, {}, [&](KeyChoice& key) {
    XmlSigner signer;
    unsigned bits = 0;
    int algorithm = gnutls_privkey_get_pk_algorithm(key.key.get(), &bits);
    signer.algorithm =
        algorithm < 0 ? GNUTLS_PK_UNKNOWN : static_cast<gnutls_pk_algorithm_t>(algorithm);
    signer.bits = bits;
    signer.certificateBase64 = key.certificate.certificate.base64();
    // The raw key handle is captured, and the signer is used only inside this call, while the key
    // is still held.
    gnutls_privkey_t privateKey = key.key.get();
    signer.sign = [privateKey](std::string_view data, gnutls_digest_algorithm_t digest) {
      return rawSign(privateKey, data, digest);
    };
    job.signer = &signer;
    return xmlSignTemplate(job);
  });
}

}  // namespace qm::component

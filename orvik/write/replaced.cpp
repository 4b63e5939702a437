// replaced.cpp: input objects written with a new text under their own number and generation,
// such as the pages and content streams a removal changes.
#include "orvik/write/writer.h"

#include "orvik/base/error.h"

bool put_replaced_object(const OutputPlan& p, const ObjEntry& e, ByteBuf& out) {
    auto it = p.replaced->find(e.num);
    if (it == p.replaced->end())
        return false;
    const ReplacedObject& r = it->second;
    const int64_t gen = written_gen(e);
    std::string text = r.text;
    if (!doc_encrypt_strings(p.doc, e.num, gen, text))
        p.crypt_failed = true;
    if (!r.is_stream) {
        buf_bytes(out, text.data(), text.size());
        buf_str(out, "\nendobj\n");
        return true;
    }
    const uint8_t* data = r.data.get();
    size_t len = r.len;
    std::vector<uint8_t> sealed;
    if (!doc_encrypt_stream(p.doc, e.num, gen, data, len, sealed))
        p.crypt_failed = true;
    buf_bytes(out, text.data(), text.size());
    buf_str(out, " /Length ");
    buf_int(out, static_cast<int64_t>(len));
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, data, len);
    buf_str(out, "\nendstream\nendobj\n");
    return true;
}

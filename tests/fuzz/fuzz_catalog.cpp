// The catalog records: platform lists and release lists as the server sends them.
#include <memory>
#include <string>

#include "catalog/records.hpp"
#include "platform/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    std::string document(reinterpret_cast<const char*>(data), size);
    // The readers never fail: a bad document gives fewer records and a message.
    for (const auto& platform : catalog::VarnixPlatform::loads(document)) (void)platform.url.size();
    for (const auto& release : catalog::VarnixRelease::loads(document, "BUILD", "Name")) (void)release.info_text();
    return 0;
}

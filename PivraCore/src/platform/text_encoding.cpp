#include <pivra/platform/text_encoding.hpp>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <vector>

namespace pivra {
namespace {

const char* converterName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::utf8: return "UTF-8";
        case TextEncoding::windowsCP1252: return "windows-1252";
        case TextEncoding::utf16: return "UTF-16";
    }
    return "UTF-8";
}

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

}  // namespace

std::optional<std::string> decodeText(std::string_view bytes, TextEncoding encoding) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(converterName(encoding), &status));
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // Stop at the first invalid or unmapped sequence instead of substituting U+FFFD.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    // Every encoding here yields at most one UTF-16 unit per input byte.
    std::vector<UChar> units(bytes.size() + 1);
    const int32_t length = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()),
                                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || length < 0) return std::nullopt;

    const UChar* start = units.data();
    int32_t count = length;
    // ICU's UTF-16 converter consumes its byte-order mark; the UTF-8 one keeps it as U+FEFF.
    if (count > 0 && start[0] == 0xFEFF) {
        ++start;
        --count;
    }
    if (count == 0) return std::string();

    int32_t needed = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &needed, start, count, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, nullptr, start, count, &status);
    // A lone surrogate cannot become UTF-8: the bytes were not valid text after all.
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

}  // namespace pivra

#include <pivra/links/incoming_link_extractor.hpp>

#include <pivra/platform/file_reading.hpp>
#include <pivra/platform/property_list.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/platform/text_encoding.hpp>

#include <array>

namespace pivra {
namespace {

bool hasAcceptedScheme(const URL& url) {
    const auto scheme = url.scheme();
    if (!scheme) return false;
    const std::string lowered = text::lowercased(*scheme);
    return lowered == "http" || lowered == "https" || lowered == "mailto" || lowered == "tel";
}

std::optional<std::string> readLinkFile(const URL& fileURL) {
    return readRegularFile(fileURL.path(), IncomingLinkExtractor::linkFileLimit);
}

// Shortcut files are written in whatever encoding the writing system used. A NUL byte
// is what every ASCII character of a UTF-16 text carries and is rare in real UTF-8 or
// Windows-1252 text, so an 8-bit decode holding NUL is taken for the wrong guess and
// UTF-16 is tried first; otherwise any UTF-16 file would "succeed" as Windows-1252 and
// never reach the UTF-16 decoder. The guess can be wrong (an 8-bit file with a stray NUL),
// so the first decoding that succeeded is still searched when the other yields no link.
struct ShortcutTexts {
    std::optional<std::string> preferred;
    std::optional<std::string> firstDecoded;
};

ShortcutTexts decodeShortcutText(std::string_view bytes) {
    constexpr std::array<TextEncoding, 3> order{TextEncoding::utf8, TextEncoding::windowsCP1252,
                                                TextEncoding::utf16};
    ShortcutTexts texts;
    for (auto encoding : order) {
        auto decoded = decodeText(bytes, encoding);
        if (!decoded) continue;
        if (encoding != TextEncoding::utf16 && decoded->find('\0') != std::string::npos) {
            if (!texts.firstDecoded) texts.firstDecoded = std::move(decoded);
            continue;
        }
        texts.preferred = std::move(decoded);
        break;
    }
    return texts;
}

std::optional<URL> linkFromShortcutLine(std::string_view rawLine) {
    const std::string line = text::trimmed(rawLine);
    if (text::hasPrefix(line, ";")) return std::nullopt;
    if (!text::hasPrefix(line, "URL=")) return std::nullopt;
    // Nothing else is canonically equivalent to the ASCII mark, so the line starts with its
    // four bytes.
    const std::string value = text::trimmed(std::string_view(line).substr(4));
    auto url = URL::make(value);
    if (!url || !hasAcceptedScheme(*url)) return std::nullopt;
    return url;
}

// The first "URL=" line of a decoded shortcut text that holds a link.
std::optional<URL> linkFromShortcutText(std::string_view decoded) {
    // The decoded text is never longer in characters than the input is in bytes, so a
    // bounded input keeps decoding and counting small; larger inputs are measured only up
    // to the limit.
    constexpr std::size_t limit = IncomingLinkExtractor::linkFileLimit;
    if (text::characterCount(decoded, limit) > limit) return std::nullopt;

    std::string_view rest(decoded);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // CR LF is one line end; a lone CR elsewhere stays part of the line.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        if (auto url = linkFromShortcutLine(line)) return url;
    }
    return std::nullopt;
}

}  // namespace

std::optional<URL> IncomingLinkExtractor::normalize(const URL& url) {
    if (hasAcceptedScheme(url)) return url;
    if (!url.isFileURL()) return std::nullopt;
    const std::string extension = text::lowercased(url.pathExtension());
    if (extension == "html" || extension == "xhtml" || extension == "htm") return url;
    if (extension == "webloc" || extension == "inetloc") return urlFromLocationPropertyList(url);
    if (extension == "url") return urlFromInternetShortcut(url);
    return std::nullopt;
}

std::optional<URL> IncomingLinkExtractor::urlFromLocationPropertyList(const URL& fileURL) {
    const auto bytes = readLinkFile(fileURL);
    if (!bytes) return std::nullopt;
    return urlFromLocationPropertyListData(*bytes);
}

std::optional<URL> IncomingLinkExtractor::urlFromInternetShortcut(const URL& fileURL) {
    const auto bytes = readLinkFile(fileURL);
    if (!bytes) return std::nullopt;
    return urlFromInternetShortcutData(*bytes);
}

std::optional<URL> IncomingLinkExtractor::urlFromLocationPropertyListData(std::string_view bytes) {
    if (bytes.size() > linkFileLimit) return std::nullopt;
    const auto list = PropertyList::parse(bytes);
    if (!list) return std::nullopt;
    const auto* dictionary = list->dictionary();
    if (!dictionary) return std::nullopt;
    const auto entry = dictionary->find("URL");
    if (entry == dictionary->end()) return std::nullopt;
    const std::string* text = entry->second.string();
    if (!text) return std::nullopt;
    auto url = URL::make(*text);
    if (!url || !hasAcceptedScheme(*url)) return std::nullopt;
    return url;
}

std::optional<URL> IncomingLinkExtractor::urlFromInternetShortcutData(std::string_view bytes) {
    const ShortcutTexts texts = decodeShortcutText(bytes);
    if (texts.preferred) {
        if (auto url = linkFromShortcutText(*texts.preferred)) return url;
    }
    if (texts.firstDecoded) return linkFromShortcutText(*texts.firstDecoded);
    return std::nullopt;
}

}  // namespace pivra

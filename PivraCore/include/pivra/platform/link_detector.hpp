#pragma once
// Finds links in plain text: links written with a scheme ("https://…", "mailto:…",
// "tel:…"), links that start with "www." (taken as http links) and bare e-mail addresses
// (taken as mailto links). Trailing sentence punctuation and unbalanced closing brackets
// are not part of a link.

#include <pivra/platform/url.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace pivra {

struct LinkDetector {
    struct Match {
        URL url;
        std::size_t offset = 0;  // where the link starts in the text, in bytes
        std::size_t length = 0;  // its length in the text, in bytes
    };

    // The first link in text order, or none. Linear in the length of the text.
    static std::optional<Match> firstMatch(std::string_view text);
};

}  // namespace pivra

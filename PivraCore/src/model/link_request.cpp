#include <pivra/model/link_request.hpp>

#include <pivra/platform/text.hpp>

#include <algorithm>

namespace pivra {

const std::set<std::string, std::less<>>& PivraBundleIDs::all() {
    static const std::set<std::string, std::less<>> ids{
        std::string(mainApp), std::string(shareExtension), std::string(safariExtension),
        std::string(nativeHost)};
    return ids;
}

bool PivraBundleIDs::isOwnedByPivra(std::string_view bundleId) {
    const auto& ids = all();
    return std::any_of(ids.begin(), ids.end(), [bundleId](const std::string& id) { return text::equal(id, bundleId); });
}

}  // namespace pivra

#pragma once
// Resolvers other than the shared one, with their own address lookup, loader and clock:
// for the library's own use and for tests (which serve on loopback, an address the public
// lookup refuses by design).

#include <pivra/shortlink/shortlink_resolver.hpp>

#include <memory>

namespace pivra {

struct ShortlinkResolverFactory {
    static std::unique_ptr<ShortlinkResolver> make(
        ShortlinkResolver::PublicAddressResolver resolvePublicAddresses = ShortlinkResolver::defaultResolvePublicAddresses,
        ShortlinkResolver::ResponseLoader responseLoader = ShortlinkResolver::defaultResponseLoader,
        ShortlinkResolver::Clock now = [] { return Date::now(); },
        Logger logger = Logger("com.pivra.core", "shortlink")) {
        return std::unique_ptr<ShortlinkResolver>(new ShortlinkResolver(
            std::move(resolvePublicAddresses), std::move(responseLoader), std::move(now), std::move(logger)));
    }

    static std::size_t cacheCount(ShortlinkResolver& resolver) {
        std::lock_guard lock(resolver.mutex_);
        return resolver.cache_.size();
    }
};

}  // namespace pivra

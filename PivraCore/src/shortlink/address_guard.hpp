#pragma once
// The judgement of a system-resolver answer, apart from the query that produced it.

#include <pivra/shortlink/shortlink_resolver.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace pivra::detail {

// The addresses as distinct strings in answer order when every one is public (4 bytes by the
// IPv4 test, 16 by the IPv6 test, any other length not public); none for an empty answer, a
// single non-public address, or an address that cannot be converted.
std::optional<ShortlinkResolver::AddressList> publicAddressStrings(
    const std::vector<std::vector<std::uint8_t>>& addresses);

}  // namespace pivra::detail

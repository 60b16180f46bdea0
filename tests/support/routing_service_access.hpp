#pragma once
// Reaches the routing decision's building blocks, which are private to RoutingService.

#include <pivra/routing/routing_service.hpp>

namespace pivra {

struct RoutingServiceTestAccess {
    static constexpr auto validatedURL = &RoutingService::validatedURL;
    static constexpr auto stripUTMParameters = &RoutingService::stripUTMParameters;
    static constexpr auto applyNormalization = &RoutingService::applyNormalization;
    static constexpr auto enabledRewriteRules = &RoutingService::enabledRewriteRules;
    static constexpr auto resolveTargetBrowser = &RoutingService::resolveTargetBrowser;
    static constexpr auto md5UUIDString = &RoutingService::md5UUIDString;
    static constexpr auto preselectedIndex = &RoutingService::preselectedIndex;
    static constexpr auto routePhoneLink = &RoutingService::routePhoneLink;
    static constexpr auto routeEmailLink = &RoutingService::routeEmailLink;
};

}  // namespace pivra

#include <pivra/model/rewrite_rule.hpp>

#include <pivra/platform/whatwg_url.hpp>

namespace pivra {

std::string normalize(URLNormalizationMode mode, std::string_view text) {
    switch (mode) {
        case URLNormalizationMode::none: break;
        case URLNormalizationMode::whatwg:
            if (auto parsed = WhatwgURL::parse(text)) return parsed->href();
            break;
    }
    return std::string(text);
}

}  // namespace pivra

namespace pivra::json {

Result<RewriteScope> Codec<RewriteScope>::decode(const Value& v) {
    ObjectReader reader(v);
    std::string type;
    reader.required("type", type);
    if (!reader.ok()) return reader.error();

    // Stored scopes written by other versions may carry cases this one does not know;
    // reading them as global keeps the rest of the rule usable.
    if (type == "browser") {
        std::string browser;
        reader.required("value", browser);
        return reader.finish<RewriteScope>(RewriteScopeBrowser{std::move(browser)});
    }
    if (type == "rule") {
        std::string text;
        reader.required("value", text);
        if (!reader.ok()) return reader.error();
        if (auto id = UUID::fromString(text)) return RewriteScope{RewriteScopeRule{*id}};
        return RewriteScope{RewriteScopeGlobal{}};
    }
    return RewriteScope{RewriteScopeGlobal{}};
}

Value Codec<RewriteScope>::encode(const RewriteScope& scope) {
    ObjectWriter writer;
    if (const auto* browser = std::get_if<RewriteScopeBrowser>(&scope)) {
        writer.raw("type", "browser").field("value", browser->browser);
    } else if (const auto* rule = std::get_if<RewriteScopeRule>(&scope)) {
        writer.raw("type", "rule").field("value", rule->ruleId);
    } else {
        writer.raw("type", "global");
    }
    return writer.take();
}

Result<URLRewriteRule> Codec<URLRewriteRule>::decode(const Value& v) {
    ObjectReader reader(v);
    URLRewriteRule rule;
    reader.required("id", rule.id);
    reader.required("name", rule.name);
    reader.required("enabled", rule.enabled);
    reader.required("matchPattern", rule.matchPattern);
    reader.required("replacement", rule.replacement);
    reader.required("isRegex", rule.isRegex);
    reader.required("scope", rule.scope);
    reader.ifPresent("urlNormalization", rule.urlNormalization);
    reader.optional("metadata", rule.metadata);
    reader.optional("lastModifiedAt", rule.lastModifiedAt);
    return reader.finish(std::move(rule));
}

Value Codec<URLRewriteRule>::encode(const URLRewriteRule& rule) {
    ObjectWriter writer;
    writer.field("id", rule.id)
        .field("name", rule.name)
        .field("enabled", rule.enabled)
        .field("matchPattern", rule.matchPattern)
        .field("replacement", rule.replacement)
        .field("isRegex", rule.isRegex)
        .field("scope", rule.scope)
        .field("urlNormalization", rule.urlNormalization)
        .optional("metadata", rule.metadata)
        .optional("lastModifiedAt", rule.lastModifiedAt);
    return writer.take();
}

}  // namespace pivra::json

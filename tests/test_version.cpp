#include <pivra/version.hpp>

#include <gtest/gtest.h>

#include <string>

TEST(Version, ExportsNumberAndText) {
    EXPECT_EQ(PivraCoreVersionNumber, 16);
    const std::string text(reinterpret_cast<const char*>(PivraCoreVersionString));
    EXPECT_NE(text.find("PivraCore"), std::string::npos);
    EXPECT_NE(text.find("16"), std::string::npos);
}

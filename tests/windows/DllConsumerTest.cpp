// SPDX-License-Identifier: MIT
// A program that uses the control only through tkr740.dll and its import
// library, on the default platform the library brings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <tkr740/tkr740.h>

namespace {

TEST(Dll, TheDefaultPlatformRefusesWhatIsNotThere)
{
    tkr740::ucTKR740 reader;
    reader.UserControl_ReadProperties(true);
    std::vector<std::string> errors;
    reader.OnError = [&](const std::string& e) { errors.push_back(e); };
    // COM201 is set while the port is closed; opening it fails without raising OnError, so the
    // only sign of the failure is PortOpen() reading back false.
    reader.CommPort(201);
    reader.PortOpen(true);
    EXPECT_FALSE(reader.PortOpen());
    EXPECT_TRUE(errors.empty()) << "opening reports by reading back, not by an event";
    reader.CommPort(0);
    // Port 0 is refused at once, and the control passes the error text with its code to OnError
    // instead of throwing.
    EXPECT_EQ(errors, (std::vector<std::string>{"MSComm - Invalid port number(1001)"}));
    // An index past the end of the port list gives an empty name.
    EXPECT_EQ(reader.EnumCommPort(999), "");
}

TEST(Dll, FindsTheEmulatedReader)
{
    const char* com = std::getenv("TKR740_TEST_COM");
    if (!com)
        GTEST_SKIP() << "no emulator mapped (TKR740_TEST_COM)";
    tkr740::ucTKR740 reader;
    reader.UserControl_ReadProperties(true);
    // With TKR740_TEST_COM=n set, the scan must settle on port n.
    ASSERT_TRUE(reader.AutoScan());
    EXPECT_EQ(reader.CommPort(), std::atoi(com));
    EXPECT_EQ(reader.GetModuleName(), "TKR740-02");
    EXPECT_EQ(reader.GetVersion(), "V1.0R12 2026-12");
}

} // namespace

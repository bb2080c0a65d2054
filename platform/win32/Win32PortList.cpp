// SPDX-License-Identifier: MIT
#include "Win32PortList.h"

#include <windows.h>

#include <cctype>

namespace tkr740::win32_platform {

namespace {

HKEY OpenSerialComm()
{
    static const char kKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    HKEY hKey = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, &hKey) == ERROR_SUCCESS)
        return hKey;
    // A user without administrator rights may not create there (it asks for
    // full access); reading is all we need.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS)
        return hKey;
    return nullptr;
}

} // namespace

int16_t PortNumberOf(const std::string& szName)
{
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 3 <= szName.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(szName[i])) == 'C'
            && std::toupper(static_cast<unsigned char>(szName[i + 1])) == 'O'
            && std::toupper(static_cast<unsigned char>(szName[i + 2])) == 'M') {
            at = i + 3;
            break;
        }
    }
    if (at == std::string::npos)
        return 0;
    int n = 0;
    for (std::size_t i = at; i < szName.size() && std::isdigit(static_cast<unsigned char>(szName[i])); ++i) {
        n = n * 10 + (szName[i] - '0');
        if (n > 32767)
            return 0;
    }
    return static_cast<int16_t>(n);
}

std::vector<PortEntry> Win32PortList::Ports()
{
    std::vector<PortEntry> ports;
    HKEY hKey = OpenSerialComm();
    if (!hKey)
        return ports;
    for (DWORD i = 0;; ++i) {
        char szValueName[256] = {};
        char szData[256] = {};
        DWORD nNameLen = sizeof szValueName;
        DWORD nDataLen = sizeof szData - 1;
        DWORD dwType = 0;
        LONG r = RegEnumValueA(
            hKey, i, szValueName, &nNameLen, nullptr, &dwType, reinterpret_cast<BYTE*>(szData), &nDataLen);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        PortEntry e;
        if (r == ERROR_SUCCESS && (dwType == REG_SZ || dwType == REG_EXPAND_SZ)) {
            // The stored data may lack its terminating NUL.
            std::string name(szData, nDataLen);
            name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
            e.szName = name;
            e.nNumber = PortNumberOf(name);
            e.szDevice = "\\\\.\\" + name;
            e.szProduct = szValueName; // the driver's device, e.g. \Device\Serial0
        }
        ports.push_back(std::move(e));
        if (i > 4096) // a key that never ends is not a port list
            break;
    }
    RegCloseKey(hKey);
    return ports;
}

} // namespace tkr740::win32_platform

// SPDX-License-Identifier: MIT
#pragma once
// The kernel's tty devices, as libudev's enumerator or a plain reading of a
// sysfs tree sees them. Listing only: nothing here opens a device.
#include <optional>
#include <string>
#include <vector>

namespace tkr740::linux_platform {

struct TtyDevice {
    std::string szName; // kernel name, such as ttyUSB0
    // Backed by hardware or a driver; false for virtual terminals,
    // pseudo-terminals and aliases such as /dev/console.
    bool bHasDevice = false;
    std::string szType; // the serial core's port type; "0": a slot with nothing behind it
    bool bConsole = false; // the kernel's console attribute says so
    // The USB device it hangs off, where it does.
    std::string szVendorId, szProductId, szManufacturer, szProduct, szSerial;
    // The hardware database's names, where udev has recorded them.
    std::string szVendor, szModel;
    // The device's links (/dev/serial/by-id/...), where udev has recorded them.
    std::vector<std::string> links;
};

// Every device of the tty subsystem through libudev, which reads /sys itself
// and needs no udev daemon (without one there are no database names and no
// links). Nothing when libudev fails.
std::optional<std::vector<TtyDevice>> UdevTtyDevices();

// The same read from <sysfsRoot>/class/tty, for any tree (tests use fake ones).
std::vector<TtyDevice> SysfsTtyDevices(const std::string& sysfsRoot);

// The hardware database's vendor and model names for a USB device, where
// the database is installed; fills only the names that are still empty.
void HwdbNames(const std::string& vendorId, const std::string& productId, std::string& vendor, std::string& model);

} // namespace tkr740::linux_platform

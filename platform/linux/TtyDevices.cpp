// SPDX-License-Identifier: MIT
#include "TtyDevices.h"

#include "SysfsFiles.h"

#include <algorithm>
#include <cctype>
#include <libudev.h>
#include <memory>

namespace tkr740::linux_platform {

namespace {

// One deleter, overloaded by pointer type, lets UdevPtr release each libudev object with its
// matching unref.
struct UdevFree {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <class T> using UdevPtr = std::unique_ptr<T, UdevFree>;

// A sysfs attribute as ReadAttr would give it: the first 256 bytes, one
// printable line.
std::string SysAttr(udev_device* d, const char* name)
{
    // A null device gives an empty string; the value is cut to 256 bytes to match ReadAttr's
    // single read.
    const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
    return v ? OneLine(std::string_view(v).substr(0, 256)) : std::string();
}

std::string Property(udev_device* d, const char* name)
{
    const char* v = udev_device_get_property_value(d, name);
    // Properties are cut to 200 bytes, the same limit HwdbNames uses for database names.
    return v ? OneLine(std::string_view(v).substr(0, 200)) : std::string();
}

// attr is any callable from an attribute name to a string, so the udev path and the sysfs path
// fill the same five fields.
void ReadUsbAttrs(auto&& attr, TtyDevice& t)
{
    t.szVendorId = attr("idVendor");
    t.szProductId = attr("idProduct");
    t.szManufacturer = attr("manufacturer");
    t.szProduct = attr("product");
    t.szSerial = attr("serial");
}

bool IsHex4(const std::string& s)
{
    // Exactly four hex digits, in either case; anything else keeps HwdbNames from querying the
    // database.
    return s.size() == 4
        && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

std::optional<std::vector<TtyDevice>> UdevTtyDevices()
{
    UdevPtr<udev> u(udev_new());
    if (!u)
        return std::nullopt;
    UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
    // Failure gives nullopt rather than an empty list, so a caller can tell a libudev failure from
    // having no devices.
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0)
        return std::nullopt;

    std::vector<TtyDevice> out;
    udev_list_entry* it = nullptr;
    udev_list_entry_foreach(it, udev_enumerate_get_list_entry(en.get()))
    {
        // Each entry is reopened by its syspath, and the UdevPtr releases it at the end of the
        // iteration.
        UdevPtr<udev_device> d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)));
        const char* sysname = d ? udev_device_get_sysname(d.get()) : nullptr;
        if (!sysname)
            continue; // gone since the scan
        TtyDevice t;
        t.szName = sysname;
        // The parent is owned by the child; only real devices have one.
        t.bHasDevice = udev_device_get_parent(d.get()) != nullptr;
        if (t.bHasDevice) {
            t.szType = SysAttr(d.get(), "type");
            t.bConsole = SysAttr(d.get(), "console") == "Y";
            // The USB parent belongs to the tty device and is not unref'd here; it is null for
            // non-USB ports, which leaves the five fields empty.
            if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d.get(), "usb", "usb_device"))
                ReadUsbAttrs([usb](const char* name) { return SysAttr(usb, name); }, t);
            // Database names and devlinks exist only where udev recorded them; otherwise they stay
            // empty.
            t.szVendor = Property(d.get(), "ID_VENDOR_FROM_DATABASE");
            t.szModel = Property(d.get(), "ID_MODEL_FROM_DATABASE");
            for (udev_list_entry* l = udev_device_get_devlinks_list_entry(d.get()); l; l = udev_list_entry_get_next(l))
                if (const char* link = udev_list_entry_get_name(l))
                    t.links.emplace_back(link);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<TtyDevice> SysfsTtyDevices(const std::string& sysfsRoot)
{
    std::vector<TtyDevice> out;
    const std::string classDir = sysfsRoot + "/class/tty";
    // The resolved root bounds the upward walk, so it never leaves the sysfs tree.
    const std::string root = RealPath(sysfsRoot);
    for (const std::string& name : ListDir(classDir)) {
        const std::string dir = classDir + "/" + name;
        TtyDevice t;
        t.szName = name;
        // Exists uses lstat, so even a dangling device link marks a real device.
        t.bHasDevice = Exists(dir + "/device");
        if (t.bHasDevice) {
            t.szType = ReadAttr(dir + "/type");
            t.bConsole = ReadAttr(dir + "/console") == "Y";
            // The USB device is the nearest parent with vendor and product ids.
            std::string up = RealPath(dir + "/device");
            // At most eight steps up, and only while up is strictly below root; an unresolvable
            // device path (empty up) ends the walk at once. The first directory that has idVendor
            // is taken, so an interface directory without one is passed over for its parent.
            for (int depth = 0;
                 depth < 8 && !root.empty() && up.size() > root.size() && up.compare(0, root.size(), root) == 0;
                 ++depth) {
                if (Exists(up + "/idVendor")) {
                    ReadUsbAttrs([&up](const char* attr) { return ReadAttr(up + "/" + attr); }, t);
                    break;
                }
                // Drops the last path component; a slash at position 0 would leave an empty path,
                // so the walk stops there.
                const auto slash = up.rfind('/');
                if (slash == std::string::npos || slash == 0)
                    break;
                up.resize(slash);
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

void HwdbNames(const std::string& vendorId, const std::string& productId, std::string& vendor, std::string& model)
{
    // Returns early when both names are already known or when either id is not four hex digits.
    if ((!vendor.empty() && !model.empty()) || !IsHex4(vendorId) || !IsHex4(productId))
        return;
    // Loaded once: the database is a few megabytes and changes only with packages.
    static udev* u = udev_new();
    // Both handles are static and never released, so the database is opened once per process, on
    // first use.
    static udev_hwdb* hwdb = u ? udev_hwdb_new(u) : nullptr;
    if (!hwdb)
        return;
    auto upper = [](std::string h) {
        for (char& c : h)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return h;
    };
    // Ids are upper-cased so lowercase input finds the same entry. Example: "0a1b" and "00ff" give
    // "usb:v0A1Bp00FF*".
    const std::string modalias = "usb:v" + upper(vendorId) + "p" + upper(productId) + "*";
    std::string dbVendor, dbModel;
    // When a key appears more than once, the later value overwrites the earlier one.
    for (udev_list_entry* it = udev_hwdb_get_properties_list_entry(hwdb, modalias.c_str(), 0); it;
         it = udev_list_entry_get_next(it)) {
        const char* key = udev_list_entry_get_name(it);
        const char* value = udev_list_entry_get_value(it);
        if (!key || !value)
            continue;
        if (std::string_view(key) == "ID_VENDOR_FROM_DATABASE")
            dbVendor = OneLine(std::string_view(value).substr(0, 200));
        else if (std::string_view(key) == "ID_MODEL_FROM_DATABASE")
            dbModel = OneLine(std::string_view(value).substr(0, 200));
    }
    // Only empty names are filled, so names that udev already recorded take precedence over the
    // database.
    if (vendor.empty())
        vendor = dbVendor;
    if (model.empty())
        model = dbModel;
}

} // namespace tkr740::linux_platform

// The names a trace filter can give.
#include "emulator/debug/trace_names.h"

#include <algorithm>

namespace zema {
namespace {

// Kept whole by the trace-name test, which reads every traced call of the sources.
constexpr std::string_view kServices[] = {
    "AllocatePages",
    "AllocatePool",
    "AppendDeviceNode",
    "AppendDevicePath",
    "AppendDevicePathInstance",
    "BlockToConfig",
    "BrowserCallback",
    "CalculateCrc32",
    "CheckEvent",
    "CloseEvent",
    "CloseProtocol",
    "ComponentName2.GetControllerName",
    "ComponentName2.GetDriverName",
    "ConfigAccess.Callback",
    "ConfigAccess.ExtractConfig",
    "ConfigAccess.RouteConfig",
    "ConfigToBlock",
    "ConnectController",
    "ConvertDeviceNodeToText",
    "ConvertDevicePathToText",
    "ConvertPointer",
    "CopyMem",
    "CreateDeviceNode",
    "CreateEvent",
    "CreateEventEx",
    "DisconnectController",
    "DriverBinding.Start",
    "DriverBinding.Stop",
    "DriverBinding.Supported",
    "DriverHealth.GetHealthStatus",
    "DriverHealth.Repair",
    "DuplicateDevicePath",
    "Exit",
    "ExitBootServices",
    "ExportConfig",
    "ExportPackageLists",
    "ExtractConfig",
    "FindKeyboardLayouts",
    "FirmwareVolume2.GetInfo",
    "FirmwareVolume2.GetNextFile",
    "FirmwareVolume2.GetVolumeAttributes",
    "FirmwareVolume2.ReadFile",
    "FirmwareVolume2.ReadSection",
    "FirmwareVolume2.SetInfo",
    "FirmwareVolume2.SetVolumeAttributes",
    "FirmwareVolume2.WriteFile",
    "FreePages",
    "FreePool",
    "GetAltConfig",
    "GetDevicePathSize",
    "GetKeyboardLayout",
    "GetLanguages",
    "GetMemoryMap",
    "GetNextDevicePathInstance",
    "GetNextHighMonotonicCount",
    "GetNextMonotonicCount",
    "GetNextVariableName",
    "GetPackageListHandle",
    "GetSecondaryLanguages",
    "GetString",
    "GetTime",
    "GetVariable",
    "GetWakeupTime",
    "GraphicsOutput.Blt",
    "GraphicsOutput.QueryMode",
    "GraphicsOutput.SetMode",
    "HandleProtocol",
    "InstallConfigurationTable",
    "InstallMultipleProtocolInterfaces",
    "InstallProtocolInterface",
    "IsDevicePathMultiInstance",
    "ListPackageLists",
    "LoadImage",
    "LocateDevicePath",
    "LocateHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "ManagedNetwork.Cancel",
    "ManagedNetwork.Configure",
    "ManagedNetwork.GetModeData",
    "ManagedNetwork.Groups",
    "ManagedNetwork.McastIpToMac",
    "ManagedNetwork.Poll",
    "ManagedNetwork.Receive",
    "ManagedNetwork.Transmit",
    "ManagedNetworkServiceBinding.CreateChild",
    "ManagedNetworkServiceBinding.DestroyChild",
    "NewPackageList",
    "NewString",
    "NotifyFunction",
    "OpenProtocol",
    "OpenProtocolInformation",
    "Pcd.Get16",
    "Pcd.Get16Keyed",
    "Pcd.Get32",
    "Pcd.Get32Keyed",
    "Pcd.Get64",
    "Pcd.Get64Keyed",
    "Pcd.Get8",
    "Pcd.Get8Keyed",
    "Pcd.GetBool",
    "Pcd.GetBoolKeyed",
    "Pcd.GetNextToken",
    "Pcd.GetNextTokenSpace",
    "Pcd.GetPtr",
    "Pcd.GetPtrKeyed",
    "Pcd.GetSize",
    "Pcd.GetSizeKeyed",
    "Pcd.SetPtr",
    "Pcd.SetPtrKeyed",
    "PcdInfo.GetInfo",
    "PcdInfo.GetInfoKeyed",
    "PeiNotify",
    "PeiServices.AllocatePool",
    "PeiServices.GetBootMode",
    "PeiServices.GetHobList",
    "PeiServices.InstallPpi",
    "PeiServices.LocatePpi",
    "PeiServices.NotifyPpi",
    "PeiServices.ReportStatusCode",
    "ProtocolsPerHandle",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
    "RaiseTPL",
    "RegisterPackageNotify",
    "RegisterProtocolNotify",
    "ReinstallProtocolInterface",
    "RemovePackageList",
    "ResetSystem",
    "RestoreTPL",
    "RouteConfig",
    "SendForm",
    "SetKeyboardLayout",
    "SetMem",
    "SetString",
    "SetTime",
    "SetTimer",
    "SetVariable",
    "SetVirtualAddressMap",
    "SetWakeupTime",
    "SetWatchdogTimer",
    "SignalEvent",
    "SimpleNetwork.GetStatus",
    "SimpleNetwork.Initialize",
    "SimpleNetwork.MCastIpToMac",
    "SimpleNetwork.NvData",
    "SimpleNetwork.Receive",
    "SimpleNetwork.ReceiveFilters",
    "SimpleNetwork.Reset",
    "SimpleNetwork.Shutdown",
    "SimpleNetwork.Start",
    "SimpleNetwork.StationAddress",
    "SimpleNetwork.Statistics",
    "SimpleNetwork.Stop",
    "SimpleNetwork.Transmit",
    "Stall",
    "StartImage",
    "UninstallMultipleProtocolInterfaces",
    "UninstallProtocolInterface",
    "UnloadImage",
    "UnregisterPackageNotify",
    "UpdateCapsule",
    "UpdatePackageList",
    "VariableLock.LockVariable",
    "VlanConfig.Find",
    "VlanConfig.Remove",
    "VlanConfig.Set",
    "VlanHandleDriver.Start",
    "VlanHandleDriver.Stop",
    "VlanHandleDriver.Supported",
    "WaitForEvent",
};

}  // namespace

// Searches from the right, so only the text after the last dot remains: for "Pcd.Get8" the dot is
// at index 3 and the result is "Get8". The returned view points into the caller's characters and
// is valid only as long as they are.
std::string_view TraceMember(std::string_view service) {
  const std::size_t dot = service.rfind('.');
  // A name without a dot is returned whole, so "Stall" is its own member name. A name ending in a
  // dot gives an empty view, since substr accepts a start equal to the length.
  return dot == std::string_view::npos ? service : service.substr(dot + 1);
}

// Cuts one item off the front of the view per pass, trims it and copies it into a string, so the
// result does not depend on the caller's buffer. "a, ,b" gives "a" and "b". Order and duplicates
// are kept, case is left as it is, and only the space character is trimmed, not tabs.
std::vector<std::string> SplitTraceFilter(std::string_view filter) {
  std::vector<std::string> items;
  while (!filter.empty()) {
    const std::size_t comma = filter.find(',');
    // With no comma left, find returned npos and substr takes the whole rest as the last item.
    std::string_view item = filter.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    // The npos test is what ends the loop: npos + 1 wraps to 0, and substr(0) would hand back the
    // same text forever. After a trailing comma the rest is empty and the loop stops as well.
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
  }
  return items;
}

// The span refers to the static table, so it stays valid for the whole run and nothing is copied.
std::span<const std::string_view> TracedServiceNames() { return kServices; }

// Compares each item exactly, case included, and returns the failures in filter order, repeated if
// the filter repeats them. An empty filter has no items and so gives an empty result.
std::vector<std::string> UnknownTraceItems(std::string_view filter, const std::vector<std::string>& images) {
  std::vector<std::string> unknown;
  for (std::string& item : SplitTraceFilter(filter)) {
    // "host" is accepted even when the caller's image list does not hold it. The service table is
    // searched last, only for items that match no image.
    const bool known = item == "host" || std::find(images.begin(), images.end(), item) != images.end() ||
                       std::any_of(std::begin(kServices), std::end(kServices), [&](std::string_view service) {
                         // Either the full name or the member alone will do: "Start" is known
                         // through "DriverBinding.Start", among others. The part before the dot is
                         // not enough, so "DriverBinding" by itself counts as unknown.
                         return service == item || TraceMember(service) == item;
                       });
    // The item can be moved because the split list is a temporary that lives only for this loop;
    // this is why the loop variable is a non-const reference.
    if (!known) unknown.push_back(std::move(item));
  }
  return unknown;
}

// Builds one line of text. For the items Foo and Bar it starts "unknown trace filter items 'Foo',
// 'Bar'; images:", followed by all the names that would have been accepted, separated by blanks.
std::string UnknownTraceFilterText(const std::vector<std::string>& unknown, const std::vector<std::string>& images) {
  std::string text = unknown.size() == 1 ? "unknown trace filter item" : "unknown trace filter items";
  // The first item brings the blank after the heading, the later ones the comma; each closes its
  // own quote, so no separator is left over at the end.
  for (std::size_t i = 0; i < unknown.size(); ++i) text += (i == 0 ? " '" : ", '") + unknown[i] + "'";
  text += "; images:";
  for (const std::string& image : images) text += " " + image;
  // "host" is added by hand, to match UnknownTraceItems, which accepts it without looking in the
  // images.
  text += " host; services:";
  for (std::string_view service : kServices) text += " " + std::string(service);
  return text;
}

}  // namespace zema

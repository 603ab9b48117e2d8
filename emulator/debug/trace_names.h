// The names a trace filter can give: the services and members the platform traces, and the
// images. A filter naming anything else would trace nothing, silently: it is refused instead.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zema {

// The items of a filter: comma-separated, blanks around each dropped, empty ones left out.
std::vector<std::string> SplitTraceFilter(std::string_view filter);
// The member part of a service name: what follows its last '.', else the whole name.
std::string_view TraceMember(std::string_view service);

// Every service name the platform traces ("AllocatePool", "ConfigAccess.Callback", ...).
std::span<const std::string_view> TracedServiceNames();

// The items of FILTER (a comma list) that name no traced service, no member of one (the part after
// its last '.'), no image of `images` and not "host"; empty when the filter is good.
std::vector<std::string> UnknownTraceItems(std::string_view filter, const std::vector<std::string>& images);

// "unknown trace filter item(s) X, Y; images: ...; services: ..." for a refused filter.
std::string UnknownTraceFilterText(const std::vector<std::string>& unknown, const std::vector<std::string>& images);

}  // namespace zema

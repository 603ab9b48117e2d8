// The emulated form browser's store of uncommitted values and its EFIAPI shims.
#include "emulator/hii/form_browser_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/hii/config_routing.h"

namespace zema {
namespace {

constexpr std::uint32_t kBrowserSignature = 0x42494948;  // "HIIB"

}  // namespace

FormBrowserProtocol& FormBrowserProtocol::From(const EFI_FORM_BROWSER2_PROTOCOL* api) {
  const auto* record = reinterpret_cast<const Record*>(api);
  if (api == nullptr || record->signature != kBrowserSignature) {
    std::fprintf(stderr, "form browser called through a pointer that is not its protocol\n");
    std::abort();
  }
  return *record->owner;
}

void FormBrowserProtocol::OpenStore(const EFI_GUID& guid, std::u16string name, Bytes values) {
  stores_[StoreKey{guid, std::move(name)}] = std::move(values);
}

std::optional<Bytes> FormBrowserProtocol::StoreValues(const EFI_GUID& guid, const std::u16string& name) const {
  const auto it = stores_.find(StoreKey{guid, name});
  if (it == stores_.end()) {
    return std::nullopt;
  }
  return it->second;
}

Bytes* FormBrowserProtocol::Find(const EFI_GUID* guid, const CHAR16* name) {
  if (guid == nullptr || name == nullptr) {
    return stores_.size() == 1 ? &stores_.begin()->second : nullptr;
  }
  const auto it = stores_.find(StoreKey{*guid, name});
  return it == stores_.end() ? nullptr : &it->second;
}

EFI_STATUS FormBrowserProtocol::BrowserCallback(UINTN* size, EFI_STRING results, bool retrieve, const EFI_GUID* guid,
                                                const CHAR16* name) {
  if (size == nullptr || (results == nullptr && (!retrieve || *size != 0))) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes* store = Find(guid, name);
  if (store == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (retrieve) {
    const std::string width = Format("%zx", store->size());
    std::u16string text = u"OFFSET=0&WIDTH=" + std::u16string(width.begin(), width.end()) + u"&VALUE=";
    text += ValueDigits(store->data(), store->size());
    const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(results, text.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  // Set: the elements go into the store, which keeps its size.
  const std::u16string elements = u"&" + std::u16string(results);
  Bytes updated = *store;
  UINTN blockSize = updated.size();
  EFI_STRING progress = nullptr;
  const EFI_STATUS status = ApplyConfigElements(elements.c_str(), updated.data(), &blockSize, &progress);
  if (EFI_ERROR(status)) {
    return status == EFI_BUFFER_TOO_SMALL ? EFI_INVALID_PARAMETER : status;
  }
  *store = std::move(updated);
  return EFI_SUCCESS;
}

// ---- EFIAPI shims ------------------------------------------------------------------------------
namespace {

EFI_STATUS EFIAPI BrowserSendForm(CONST EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE*, UINTN, EFI_GUID*, EFI_FORM_ID,
                                  CONST EFI_SCREEN_DESCRIPTOR*, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  return Serve("SendForm", TPL_CALLBACK, [&](Machine&) {
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI BrowserBrowserCallback(CONST EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                         EFI_STRING ResultsData, BOOLEAN RetrieveData, CONST EFI_GUID* VariableGuid,
                                         CONST CHAR16* VariableName) {
  return Serve("BrowserCallback", TPL_CALLBACK, [&](Machine&) {
    return FormBrowserProtocol::From(This).BrowserCallback(ResultsDataSize, ResultsData, RetrieveData != FALSE,
                                                           VariableGuid, VariableName);
  });
}

const EFI_FORM_BROWSER2_PROTOCOL kBrowserTemplate = {
    .SendForm = BrowserSendForm,
    .BrowserCallback = BrowserBrowserCallback,
};

}  // namespace

FormBrowserProtocol::FormBrowserProtocol() : record_{kBrowserTemplate, kBrowserSignature, this} {}

}  // namespace zema

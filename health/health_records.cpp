// The health table: one record per answer of a driver, rebuilt at every collection.
#include "health/health.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/startup.h"

HEALTH_RECORD* HealthRecords = nullptr;
UINTN HealthRecordCount = 0;

namespace {

// Appends a copy of Record. Without room the record is dropped, and with it the message list
// it would have owned.
VOID AppendRecord(CONST HEALTH_RECORD& Record) {
  HEALTH_RECORD* Grown = static_cast<HEALTH_RECORD*>(PoolAlloc((HealthRecordCount + 1) * sizeof(HEALTH_RECORD)));
  if (Grown == nullptr) {
    if (Record.MessageList != nullptr) {
      PoolFree(Record.MessageList);
    }
    return;
  }
  if (HealthRecords != nullptr) {
    MemCopy(Grown, HealthRecords, HealthRecordCount * sizeof(HEALTH_RECORD));
    PoolFree(HealthRecords);
  }
  // The copy covers every earlier slot, so zeroing the new one alone gives the zeroed array
  // with the records copied in, without writing the whole array twice per record.
  MemZero(&Grown[HealthRecordCount], sizeof(HEALTH_RECORD));
  Grown[HealthRecordCount] = Record;
  HealthRecords = Grown;
  HealthRecordCount++;
}

}  // namespace

EFI_STATUS AddHealthRecord(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  EFI_DRIVER_HEALTH_PROTOCOL* DriverHealth = nullptr;
  EFI_STATUS Status = ModuleBootServices->HandleProtocol(DriverHandle, &EFI_DRIVER_HEALTH_PROTOCOL_GUID,
                                                         reinterpret_cast<VOID**>(&DriverHealth));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  HEALTH_RECORD Record = {.DriverHealth = DriverHealth,
                          .DriverHandle = DriverHandle,
                          .ControllerHandle = ControllerHandle,
                          .ChildHandle = ChildHandle,
                          .MessageList = nullptr,
                          .FormHiiHandle = nullptr,
                          .HealthStatus = EfiDriverHealthStatusHealthy};
  if (ControllerHandle == nullptr) {
    Status = DriverHealth->GetHealthStatus(DriverHealth, nullptr, nullptr, &Record.HealthStatus, nullptr, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Record.HealthStatus != EfiDriverHealthStatusHealthy) {
      return EFI_SUCCESS;
    }
    AppendRecord(Record);
    return EFI_ABORTED;
  }
  Status = DriverHealth->GetHealthStatus(DriverHealth, ControllerHandle, ChildHandle, &Record.HealthStatus,
                                         &Record.MessageList, &Record.FormHiiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  AppendRecord(Record);
  return EFI_SUCCESS;
}

VOID DiscardHealthRecords() {
  for (UINTN Index = 0; Index < HealthRecordCount; Index++) {
    if (HealthRecords[Index].MessageList != nullptr) {
      PoolFree(HealthRecords[Index].MessageList);
    }
  }
  if (HealthRecords != nullptr) {
    PoolFree(HealthRecords);
  }
  HealthRecords = nullptr;
  HealthRecordCount = 0;
}

VOID CollectHealthRecords() {
  DiscardHealthRecords();
  UINTN DriverCount = 0;
  EFI_HANDLE* Drivers = nullptr;
  EFI_STATUS Status = ModuleBootServices->LocateHandleBuffer(ByProtocol, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, nullptr,
                                                             &DriverCount, &Drivers);
  if (EFI_ERROR(Status) || Drivers == nullptr) {
    return;
  }
  // Fetched when the first driver that is not healthy as a whole is met, then reused.
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  BOOLEAN HandlesFetched = FALSE;
  for (UINTN Driver = 0; Driver < DriverCount; Driver++) {
    if (AddHealthRecord(Drivers[Driver], nullptr, nullptr) != EFI_SUCCESS) {
      continue;
    }
    if (!HandlesFetched) {
      HandlesFetched = TRUE;
      if (EFI_ERROR(ModuleBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles))) {
        Handles = nullptr;
        HandleCount = 0;
      }
    }
    for (UINTN Controller = 0; Controller < HandleCount; Controller++) {
      if (AddHealthRecord(Drivers[Driver], Handles[Controller], nullptr) != EFI_SUCCESS) {
        continue;
      }
      for (UINTN Child = 0; Child < HandleCount; Child++) {
        AddHealthRecord(Drivers[Driver], Handles[Controller], Handles[Child]);
      }
    }
  }
  if (Handles != nullptr) {
    PoolFree(Handles);
  }
  PoolFree(Drivers);
}

// Everything of the driver phase that the support start-up needs.
#pragma once

#include "base.h"
#include "boot_services.h"
#include "device_path.h"
#include "driver_binding.h"
#include "hii.h"
#include "hob.h"
#include "loaded_image.h"
#include "runtime_services.h"
#include "system_table.h"

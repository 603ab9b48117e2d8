// Everything of the driver phase that the support start-up needs.
#pragma once

#include "base.h"
#include "boot_services.h"
#include "component_name.h"
#include "device_path.h"
#include "driver_binding.h"
#include "hii.h"
#include "hii_config_access.h"
#include "hii_config_routing.h"
#include "hii_database.h"
#include "hii_form_browser2.h"
#include "hii_ifr.h"
#include "hii_string.h"
#include "hob.h"
#include "loaded_image.h"
#include "runtime_services.h"
#include "system_table.h"

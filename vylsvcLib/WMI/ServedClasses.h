// Every class the service serves, so that a translation unit including this registers them all.
#pragma once

#include "WMI/AclEntry.h"
#include "WMI/Device.h"
#include "WMI/Events.h"
#include "WMI/SdkVylController.h"
#include "WMI/VylControllerDetails.h"
#include "WMI/VylSettings.h"

// The key holder the fakes name.
#pragma once

#include "DeviceKey.h"

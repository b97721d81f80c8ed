// Stand-in for the device-key holder until the key code exists; only the fakes name it.
#pragma once

class DeviceKey {};

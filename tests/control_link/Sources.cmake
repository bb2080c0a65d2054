# SPDX-License-Identifier: MIT
# The control's link tests, for the Linux build and the Windows one alike.
set(TKR740_CONTROL_LINK_TESTS SimPlatformTest.cpp CodecTest.cpp PortPropertiesTest.cpp ReceiveEngineTest.cpp
                              WaitTest.cpp SendNovaCmdTest.cpp ControlFixture.h)

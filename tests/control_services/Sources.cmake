# SPDX-License-Identifier: MIT
# The control's service tests, for the Linux build and the Windows one alike.
set(TKR740_CONTROL_SERVICES_TESTS ReaderCommandsTest.cpp AutoScanTest.cpp EventPollerTest.cpp HotPlugTest.cpp World.h)

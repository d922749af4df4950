// The Windows interfaces the programs call, implemented on Linux.
// Product code includes this header (or one family header) and calls them by name.
#pragma once

#include "platform/types.h"
#include "platform/errors.h"
#include "platform/interlocked.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/dpapi.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/winsock.h"
#include "platform/locale.h"
#include "platform/environment.h"
#include "platform/shell.h"
#include "platform/errortext.h"
#include "platform/resources.h"
#include "platform/services.h"
#include "platform/text.h"
#include "platform/registry.h"
#include "platform/files.h"
#include "platform/crt_stdio.h"

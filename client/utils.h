#pragma once
// The free functions of the client side: start-up helpers, hashing, the
// client's configuration files, the seasonal calendar, retired-file
// archiving, chat-log splitting and the desktop helpers of the window.

#include "client/archive.h"
#include "client/config_files.h"
#include "client/desktop.h"
#include "client/hashing.h"
#include "client/log_split.h"
#include "client/logging.h"
#include "client/season.h"

// Every fake of the platform interfaces, for tests that build a program's object graph over fakes.
#pragma once

#include "tests/support/fakes/fake_active_applications.h"
#include "tests/support/fakes/fake_files.h"
#include "tests/support/fakes/fake_hot_keys.h"
#include "tests/support/fakes/fake_http_client.h"
#include "tests/support/fakes/fake_http_server.h"
#include "tests/support/fakes/fake_launcher.h"
#include "tests/support/fakes/fake_local_connections.h"
#include "tests/support/fakes/fake_named_processes.h"
#include "tests/support/fakes/fake_overlay_window.h"
#include "tests/support/fakes/fake_pasteboard.h"
#include "tests/support/fakes/fake_process_search.h"
#include "tests/support/fakes/fake_process_events.h"
#include "tests/support/fakes/fake_screens.h"
#include "tests/support/fakes/fake_system_extension_manager.h"
#include "tests/support/fakes/fake_url_events.h"
#include "tests/support/fakes/fake_workspace.h"

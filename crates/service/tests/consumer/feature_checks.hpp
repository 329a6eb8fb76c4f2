// What <service/version.hpp> says the library has, held against the build that gave it.
#pragma once

/// True when every part of the API that a SERVICE_HAS_ macro says is there links; its file fails
/// to compile when a macro is missing, is not 0 or 1, or is not 1 exactly where its header is.
bool service_features_link();

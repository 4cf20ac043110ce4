// regtool --user NAME: an installer running as root writes the registry
// store of the player who will run the updater. The store lies in that
// player's home and must stay theirs, so regtool becomes the player before
// it reads a setting or touches a file: nothing is written with root's
// rights in a folder the player controls.
#pragma once

#include <string>

#include "platform/status.h"

namespace regtool {

// Becomes the user `name` (its groups, then its user id) when that is
// someone else, which only root may; then HOME is the user's home from the
// password database and the XDG variables are unset, so the settings'
// defaults (the settings file, registry.store) are the user's own.
platform::Status BecomeUser(const std::string& name);

}  // namespace regtool

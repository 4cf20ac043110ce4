// String-table texts for the player that the update client shows itself.
#pragma once

namespace update {

// String 201.
inline constexpr const char16_t* kConnectFailedText =
    u"Sorry, toegang tot de updateserver is niet gelukt. Probeer het opnieuw.";

}  // namespace update

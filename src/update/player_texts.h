// String-table texts for the player that the update client shows itself.
#pragma once

namespace update {

// String 201.
inline constexpr const char16_t* kConnectFailedText =
    u"Sorry, toegang tot de updateserver is niet gelukt. Probeer het opnieuw.";

// A download refused because the settings name no publisher key: nothing
// can be checked, so nothing is installed.
inline constexpr const char16_t* kNoPublisherKeyText =
    u"Tumbly kan niet worden bijgewerkt: de updates kunnen niet op echtheid worden gecontroleerd, "
    u"omdat de sleutel van de uitgever niet is ingesteld.";

// Shown while a cut-off download waits to be tried again: the wait in
// seconds, then the reason as the client words it.
inline constexpr const char16_t* kRetryText = u"Verbinding verbroken, opnieuw over %d s (%s)";

}  // namespace update

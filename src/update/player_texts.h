// String-table texts for the player that the update client shows itself.
#pragma once

namespace update {

// String 204: the self-update did not go in.
inline constexpr const char16_t* kUpdaterNotUpdatedText = u"De Updater kan niet worden bijgewerkt.";

// String 221: a product update that did not go in.
inline constexpr const char16_t* kUpdateNotInstalledText =
    u"De update van Tumbly kon niet worden geïnstalleerd. Tumbly houdt zijn huidige versie; de "
    u"update wordt bij de volgende start opnieuw gedownload.";

// A download refused because the settings name no publisher key: nothing
// can be checked, so nothing is installed.
inline constexpr const char16_t* kNoPublisherKeyText =
    u"Tumbly kan niet worden bijgewerkt: de updates kunnen niet op echtheid worden gecontroleerd, "
    u"omdat de sleutel van de uitgever niet is ingesteld.";

// Shown while a cut-off download waits to be tried again: the wait in
// seconds, then the reason as the client words it.
inline constexpr const char16_t* kRetryText = u"Verbinding verbroken, opnieuw over %d s (%s)";

}  // namespace update

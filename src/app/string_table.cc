/*
 * Looks up the window's Dutch texts by numeric id in a table fixed at compile time. LoadString
 * walks the table from the top and returns a view straight into the matching literal, so nothing
 * is allocated and callers own nothing. The table never changes, so there is no set-up to do
 * before the first lookup.
 */
#include "app/string_table.h"

namespace app {
namespace {

struct Entry {
  int id;
  std::u16string_view text;
};

// Order carries no meaning, but with a duplicated id the earlier entry wins. Adjacent literals
// join without a separator, so a split text needs its space before the closing quote.
constexpr Entry kStrings[] = {
    {IDS_SOCKET_FAILED, u"Windows Socket MISLUKT."},
    {IDS_SERVER_UNREACHABLE,
     u"Sorry, toegang tot de updateserver is niet gelukt. Probeer het opnieuw."},
    {IDS_DIRECTX_REQUIRED,
     u"Voor het spelen van Tumbly is DirectX 9.0c of een hogere versie vereist. Installeer eerst "
     u"DirectX."},
    {IDS_USER_INFO_UNREADABLE, u"Gebruikersinformatie kan niet worden gelezen."},
    {IDS_UPDATER_NOT_UPDATED, u"De Updater kan niet worden bijgewerkt."},
    {IDS_FILE_LABEL, u"Download bestanden"},
    {IDS_TOTAL_LABEL, u"Totaal bestanden"},
    {IDS_EXTRACTING, u"Het bestand wordt uitgepakt."},
    {IDS_INSTALL_COMPLETE,
     u"Installatie compleet. Het updateprogramma heeft de installatie van Tumbly op jouw computer "
     u"voltooid. Klik op [Game Start] om Tumbly te starten."},
    {IDS_GAME_NOT_STARTED, u"Tumbly kan niet worden gestart."},
    {IDS_UPDATER_ROLLED_BACK,
     u"De nieuwe Updater kon niet worden gestart. De vorige Updater wordt weer gebruikt."},
    {IDS_PLAY_OFFLINE,
     u"Tumbly kon niet worden bijgewerkt. Klik op [Game Start] om Tumbly zonder de nieuwste "
     u"updates te starten."},
    {IDS_ALREADY_RUNNING,
     u"Het updateprogramma van Tumbly is al gestart. Wacht tot het klaar is, of sluit het eerst "
     u"af."},
    {IDS_FULL_PACKAGE_FETCHED,
     u"Een bestand van Tumbly was gewijzigd of beschadigd; de volledige versie is opgehaald."},
    {IDS_DISK_FULL,
     u"Er is niet genoeg vrije schijfruimte om de update van Tumbly te downloaden. Maak ruimte "
     u"vrij en probeer het opnieuw."},
    {IDS_DOWNLOAD_TOO_LARGE,
     u"De update van Tumbly is groter dan de instellingen toestaan en is niet gedownload."},
    {IDS_UPDATE_NOT_INSTALLED,
     u"De update van Tumbly kon niet worden geïnstalleerd. Tumbly houdt zijn huidige versie; de "
     u"update wordt bij de volgende start opnieuw gedownload."},
};

constexpr std::size_t kLoadBuffer = 256;

}  // namespace

std::u16string_view LoadString(int id) {
  for (const Entry& entry : kStrings) {
    // substr clamps the count: a text of 300 UTF-16 units yields its first 255, one of 40 comes
    // back whole. A cut view has no terminator at its end, so use its size.
    if (entry.id == id) return entry.text.substr(0, kLoadBuffer - 1);
  }
  return {};
}

}  // namespace app

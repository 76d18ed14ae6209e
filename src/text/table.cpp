// The interface language (--lang, ui.toml, the locale) and the table of Russian texts.
#include <algorithm>
#include <array>
#include <iterator>

#include "common/file.hpp"
#include "common/strings.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

// English key → Russian text. Keys never end with a period; the Russian texts carry their own
// final punctuation. Help texts of the command tree first, then report texts.
constexpr TextEntry kRows[] = {
    // About and help texts of the command tree.
    {"TUN VPN client over ssh -D (SOCKS5)", "VPN-клиент через ssh -D (SOCKS5)"},
    {"UI and report language", "Язык интерфейса и сообщений."},
    {"Bring the tunnel up in the foreground", "Поднять туннель на переднем плане."},
    {"Start master + helper + ssh -L, verify SOCKS5 and exit (diagnostics)",
     "Запустить master + helper + ssh -L, проверить SOCKS5 и выйти (диагностика)."},
    {"Stop a running instance and restore DNS from the state file",
     "Остановить запущенный экземпляр и восстановить DNS из файла состояния."},
    {"Show the state file / running instance",
     "Показать файл состояния / запущенный экземпляр."},
    {"List running applications, their cgroups and filter status",
     "Показать запущенные приложения, их cgroup и состояние фильтра."},
    {"Apply a changed app list to the running tunnel (no reconnect)",
     "Применить изменённый список приложений к работающему туннелю (без переподключения)."},
    {"Launch an application inside the tunnel (per-app filter in global/local)",
     "Запустить приложение внутри туннеля (фильтр приложений в режимах global/local)."},
    {"Manage connection profiles", "Управление профилями подключения."},
    {"Install/remove a systemd service from a profile",
     "Установить или удалить службу systemd по профилю."},
    {"Server-side helper (runs on the SSH host)",
     "Серверный помощник (работает на SSH-сервере)."},
    {"Manage the privileged systemd helper (velmora-netd)",
     "Управление привилегированным помощником systemd (velmora-netd)."},
    {"List profiles and mark the default one",
     "Показать профили и отметить профиль по умолчанию."},
    {"Print a profile as TOML (or the resolved file path with --path)",
     "Вывести профиль в формате TOML (или путь к его файлу с --path)."},
    {"Install and enable a systemd service from a profile. Requires root",
     "Установить и включить службу systemd по профилю. Нужны права root."},
    {"List installed profile services", "Показать установленные службы профилей."},
    {"Update all installed profile services to the current binary and units",
     "Обновить все установленные службы профилей до текущего исполняемого файла и юнитов."},
    {"Stop, disable and remove a profile service",
     "Остановить, отключить и удалить службу профиля."},
    {"SOCKS5 server on loopback (CONNECT only)",
     "SOCKS5-сервер на loopback-адресе (только CONNECT)."},
    {"UDP-over-TCP gateway on stdin/stdout", "Шлюз UDP поверх TCP на stdin/stdout."},
    {"Run the privileged helper (usually started by systemd socket activation)",
     "Запустить привилегированный помощник (обычно его запускает systemd при активации по "
     "сокету)."},
    {"Install the helper and its systemd units. Requires root",
     "Установить помощник и его юниты systemd. Нужны права root."},
    {"Remove the helper and its systemd units. Requires root",
     "Удалить помощник и его юниты systemd. Нужны права root."},
    {"Connection profile name from the profiles directory",
     "Имя профиля подключения из каталога профилей."},
    {"Read a single profile from an explicit TOML file",
     "Прочитать один профиль из указанного TOML-файла."},
    {"Override the profiles directory (default: ~/.config/velmora/profiles)",
     "Переопределить каталог профилей (по умолчанию: ~/.config/velmora/profiles)."},
    {"Use HOST with the built-in defaults instead of a profile. Cannot be combined with "
     "--profile or --profile-file",
     "Использовать HOST со встроенными настройками по умолчанию вместо профиля. Нельзя "
     "сочетать с --profile или --profile-file."},
    {"Run ssh/apps as this user (used by the systemd service)",
     "Запускать ssh и приложения от имени этого пользователя (так делает служба systemd)."},
    {"Read the SSH password from PATH for this run only (not stored)",
     "Прочитать пароль SSH из PATH только для этого запуска (не сохраняется)."},
    {"Use an existing SOCKS5 proxy instead of spawning ssh",
     "Использовать готовый SOCKS5-прокси вместо запуска ssh."},
    {"Override the routing mode (global, local or isolate)",
     "Переопределить режим маршрутизации (global, local или isolate)."},
    {"Override the DNS mode (override or off)",
     "Переопределить режим DNS (override или off)."},
    {"Override DNS servers (comma-separated IPs, or `system` for the DNS configured on the SSH "
     "server)",
     "Переопределить DNS-серверы (IP-адреса через запятую или `system` для DNS, "
     "настроенных на SSH-сервере)."},
    {"Override exclude_routes (comma-separated CIDRs)",
     "Переопределить exclude_routes (CIDR через запятую)."},
    {"Override exclude_apps (comma-separated cgroup paths or aliases)",
     "Переопределить exclude_apps (пути cgroup или псевдонимы через запятую)."},
    {"Override include_apps (comma-separated cgroup paths or aliases)",
     "Переопределить include_apps (пути cgroup или псевдонимы через запятую)."},
    {"Override the profile log level", "Переопределить уровень журнала из профиля."},
    {"Restore DNS even if the running process could not (default: always)",
     "Восстановить DNS, даже если работающий процесс не смог этого сделать (по умолчанию: "
     "всегда)."},
    {"Also stop temporary per-run isolate tunnels",
     "Также остановить временные туннели isolate, созданные для отдельных запусков."},
    {"Also list system services and other users' processes",
     "Показать также системные службы и процессы других пользователей."},
    {"Only list applications of this user (name or uid). Without a value, lists the current "
     "user's applications",
     "Показать только приложения этого пользователя (имя или uid). Без значения показываются "
     "приложения текущего пользователя."},
    {"Control socket of a running tunnel (default: autodetect)",
     "Управляющий сокет работающего туннеля (по умолчанию определяется автоматически)."},
    {"State directory of the running tunnel (control.sock lives there)",
     "Каталог состояния работающего туннеля (в нём находится control.sock)."},
    {"New include_apps list (mode=local)", "Новый список include_apps (mode=local)."},
    {"New exclude_apps list (mode=global)", "Новый список exclude_apps (mode=global)."},
    {"Reuse the shared tunnel and keep it running after the application exits. In isolate mode "
     "the default is a temporary tunnel that is stopped together with the application",
     "Использовать общий туннель и оставить его работать после завершения приложения. В режиме "
     "isolate по умолчанию создаётся временный туннель, который останавливается вместе с "
     "приложением."},
    {"Command to start, with optional arguments",
     "Команда для запуска и её необязательные аргументы."},
    {"Profile name (default: the default profile)",
     "Имя профиля (по умолчанию — профиль default)."},
    {"Read the profile from this TOML file instead of the profiles dir",
     "Прочитать профиль из этого TOML-файла вместо каталога профилей."},
    {"User ssh should run as (default: SUDO_USER / PKEXEC_UID)",
     "Пользователь, от имени которого запускается ssh (по умолчанию: SUDO_USER / PKEXEC_UID)."},
    {"Profile service name", "Имя службы профиля."},
    {"Listen address; must be loopback", "Адрес для прослушивания; должен быть loopback."},
    {"User allowed to use the helper (default: SUDO_USER / PKEXEC_UID)",
     "Пользователь, которому разрешено пользоваться помощником (по умолчанию: SUDO_USER / "
     "PKEXEC_UID)."},

    // Report lines, headings, words and warnings.
    {"apps=allow isolate (start apps with 'velmora run')",
     "apps=allow isolate (запускайте приложения через 'velmora run')"},
    {"pass exactly one of --include LIST or --exclude LIST",
     "укажите ровно один из --include LIST или --exclude LIST"},
    {"velmora is not running (temporary tunnels: 'velmora down --all')",
     "velmora не запущен (временные туннели: 'velmora down --all')"},
    {"filter: allow (rootless network namespace)",
     "фильтр: allow (сетевое пространство имён без root)"},
    {"no applications in the tunnel namespace; start one with 'velmora run <app>'",
     "в пространстве имён туннеля нет приложений; запустите приложение командой "
     "'velmora run <app>'"},
    {"showing applications inside the tunnel namespace",
     "показаны приложения внутри пространства имён туннеля"},
    {"filter: off (use mode=local or mode=isolate)",
     "фильтр: off (используйте mode=local или mode=isolate)"},
    {"no applications in the allow list (use --all to show everything)",
     "в списке разрешённых нет приложений (--all покажет все)"},
    {"no matching applications with a cgroup v2 path (use --all)",
     "нет подходящих приложений с путём cgroup v2 (используйте --all)"},
    {"more process group(s); use --all to show them",
     "скрытых групп процессов; --all покажет их"},
    {"hint: 'velmora run <app>' starts an app inside",
     "подсказка: 'velmora run <app>' запускает приложение внутри"},
    {"velmora needs administrator rights to install or update the network helper velmora-netd",
     "velmora нужны права администратора, чтобы установить или обновить сетевой помощник "
     "velmora-netd."},
    {"velmora needs administrator rights to install the systemd service",
     "velmora нужны права администратора, чтобы установить службу systemd."},
    {"velmora needs administrator rights to remove the systemd service",
     "velmora нужны права администратора, чтобы удалить службу systemd."},
    {"velmora needs administrator rights to update the systemd services",
     "velmora нужны права администратора, чтобы обновить службы systemd."},
    {"velmora needs administrator rights to remove the systemd helper velmora-netd",
     "velmora нужны права администратора, чтобы удалить помощник systemd velmora-netd."},
    {"cannot remove velmora-netd: sudo/pkexec not found",
     "не удаётся удалить velmora-netd: не найден ни sudo, ни pkexec"},
    {"(none)", "(нет)"},
    {"probe:", "проверка:"},
    {"# profile", "# профиль"},
    {"privilege", "привилегии"},
    {"no profiles in", "нет профилей в"},
    {"running daemon", "работающий процесс"},
    {"unknown user", "неизвестный пользователь"},
    {"stopping pid", "остановка pid"},
    {"a root instance is running", "запущен экземпляр от имени root"},
    {"velmora is not running", "velmora не запущен"},
    {"config:", "конфигурация:"},
    {"use 'sudo velmora down'", "используйте 'sudo velmora down'"},
    {"stopping temporary tunnel", "остановка временного туннеля"},
    {"temporary tunnels:", "временные туннели:"},
    {"user:", "пользователь:"},
    {"isolate holder is not running:", "процесс-держатель isolate не запущен:"},
    {"app", "приложение"},
    {"active", "активно"},
    {"waiting", "в ожидании"},
    {"no applications for", "нет приложений пользователя"},
    {"with a cgroup v2 path", "с путём cgroup v2"},
    {"so it always matches", "— так оно всегда попадает под фильтр"},
    {"installed system service", "установлена системная служба"},
    {"service uninstall failed", "не удалось удалить службу"},
    {"for profile", "для профиля"},
    {"profile", "профиль"},
    {"user", "пользователь"},
    {"removed system service", "удалена системная служба"},
    {"no installed velmora services in", "нет установленных служб velmora в"},
    {"unit", "unit"},
    {"enabled", "включено"},
    {"service update-all failed", "не удалось обновить службы"},
    {"updated", "обновлено"},
    {"some services failed to update", "некоторые службы не удалось обновить"},
    {"velmora-netd removal failed", "не удалось удалить velmora-netd"},
    {"velmora-netd removed", "velmora-netd удалён"},
    {"filter", "фильтр"},
    {"profiles", "профили"},
    {"cgroup(s)", "cgroup"},
    {"waiting:", "в ожидании:"},
    {"using info", "используется info"},
    {"unknown log level", "неизвестный уровень журнала"},
    {"SSH asks for host key confirmation; run 'ssh' manually once or add "
     "'-o StrictHostKeyChecking=accept-new' to ssh_args in the profile",
     "SSH просит подтвердить ключ хоста; один раз запустите 'ssh' вручную или добавьте "
     "'-o StrictHostKeyChecking=accept-new' в ssh_args профиля"},
};

// Orders by length first, so keys of different length are settled by comparing two numbers and
// bytes are read only for equal lengths: "user" (4) comes before "filter" (6), though f sorts
// before u. The sort, the soundness check and the lookup in tr must all share this order; a lookup
// with another one could miss entries that are present. The Russian text takes no part.
constexpr bool key_less(const TextEntry& a, const TextEntry& b) {
  if (a.en.size() != b.en.size()) return a.en.size() < b.en.size();
  return a.en < b.en;
}

// Sorted copy of kRows, built during compilation, so rows can be added to kRows wherever they read
// best and nothing is sorted at start-up. Entries are views into string literals, so only pointers
// and lengths are copied, and the texts live as long as the program.
constexpr auto kTable = [] {
  std::array<TextEntry, std::size(kRows)> t{};
  std::copy(std::begin(kRows), std::end(kRows), t.begin());
  std::sort(t.begin(), t.end(), key_less);
  return t;
}();

// Evaluated by the static_assert below, so a bad row stops the build instead of showing a wrong
// text at run time. It relies on kTable being sorted, because the duplicate test compares
// neighbours only.
constexpr bool table_is_sound() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    const auto& e = kTable[i];
    // tr drops one final period before it searches, so a key stored as "Profile service name."
    // would not be found by that very text. An empty Russian text would blank out the message, and
    // an empty key would match an empty text or a lone period.
    if (e.en.empty() || e.ru.empty() || e.en.back() == '.') return false;
    // Equal keys stand side by side after the sort and key_less is false between them, so a repeat
    // fails here. Otherwise the Russian text shown would depend on how the sort happened to place
    // the two.
    if (i > 0 && !key_less(kTable[i - 1], e)) return false;  // a key given twice
  }
  return true;
}

// The size follows kRows, so this number must change with each row added or removed; a row lost by
// accident becomes a build error.
static_assert(kTable.size() == 114);
static_assert(table_is_sound());

// Cut points of a locale value: the colon parts the entries of a LANGUAGE list, the others part
// language, territory and charset. Once in lower case, "ru_RU.UTF-8" gives the pieces ru, ru, utf
// and 8.
bool is_locale_separator(char c) { return c == '-' || c == '.' || c == ':' || c == '_'; }

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const TextEntry> text_table() { return kTable; }

std::string_view tr(Lang lang, std::string_view text) {
  // Lang::automatic leaves here too and gives English: the locale is not consulted, so the choice
  // has to be resolved first, as detect_lang does, before a Russian text can appear.
  if (lang != Lang::ru) return text;
  std::string_view key = text;
  // One entry serves a text with or without its final period: "Profile service name." is searched
  // as the 20-byte "Profile service name". Just one period goes, so a text ending in "..." still
  // ends in a period, matches no key and comes back unchanged. Only key is shortened; a miss
  // returns the caller's text with its period.
  if (!key.empty() && key.back() == '.') key.remove_suffix(1);
  const TextEntry probe{key, {}};
  // For an unknown text lower_bound gives the next larger key or the end, hence both tests before
  // ru is used. The probe's Russian half can stay empty because key_less ignores it.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), probe, key_less);
  if (it != kTable.end() && it->en == key) return it->ru;
  return text;
}

std::optional<Lang> parse_lang(std::string_view text) {
  std::string word = ascii_lower(trim(text));
  if (word == "auto") return Lang::automatic;
  if (word == "en" || word == "english") return Lang::en;
  if (word == "ru" || word == "russian") return Lang::ru;
  // None marks an unknown or blank word and is kept apart from "auto", so that a caller can tell
  // the two apart or, like parse_ui_toml, treat both as automatic.
  return std::nullopt;
}

std::optional<std::string> ui_toml_path(const EnvLookup& env) {
  // An empty XDG_CONFIG_HOME falls through to HOME; the test also keeps back() off an empty
  // string, where it is undefined. The slash is added only when absent, so "/cfg" and "/cfg/" both
  // give "/cfg/velmora/ui.toml".
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return *xdg + (xdg->back() == '/' ? "" : "/") + "velmora/ui.toml";
  }
  if (auto home = env("HOME")) {
    // HOME set but empty gives a path relative to the working folder, and returns before back()
    // would be called on an empty string.
    if (home->empty()) return std::string(".config/velmora/ui.toml");
    return *home + (home->back() == '/' ? "" : "/") + ".config/velmora/ui.toml";
  }
  return std::nullopt;
}

Lang parse_ui_toml(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    line = line.substr(0, line.find('#'));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "language") continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return parse_lang(value).value_or(Lang::automatic);
  }
  return Lang::automatic;
}

Lang load_ui_lang_from(const std::string& path) {
  auto text = try_read_file(path);
  // No text and text that is not UTF-8 both count as no preference, so neither is reported to the
  // caller.
  if (!text || !is_valid_utf8(*text)) return Lang::automatic;
  return parse_ui_toml(*text);
}

Lang load_ui_lang() {
  auto path = ui_toml_path(host_getenv);
  // The file is read again on each call; only the locale result in detect_lang is kept.
  return path ? load_ui_lang_from(*path) : Lang::automatic;
}

Lang locale_lang(const EnvLookup& env) {
  // A value that names neither language does not end the search: LANGUAGE=fr with LANG=ru_RU.UTF-8
  // still gives ru.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto raw = env(name);
    if (!raw || !is_valid_utf8(*raw)) continue;
    std::string value = ascii_lower(*raw);
    // C and POSIX name no language, so they pass the decision on: LC_ALL=C with LANG=ru_RU.UTF-8
    // gives ru. The letter test covers "c.utf-8" and likewise every other value starting with c.
    // The empty test must come first because front() needs a character.
    if (value.empty() || value.front() == 'c' || value.starts_with("posix")) continue;
    // Only noted, not returned at once, because a ru later in the same value wins: "en_US:ru_RU"
    // gives en, us, ru and returns ru at the third piece.
    bool en = false;
    std::string_view rest = value;
    while (true) {
      // With no separator left, cut equals the size, the token is the whole rest and the loop ends
      // after testing it. Otherwise cut is below the size, so removing cut + 1 characters stays
      // within the view.
      size_t cut = std::find_if(rest.begin(), rest.end(), is_locale_separator) - rest.begin();
      std::string_view token = rest.substr(0, cut);
      if (token == "ru") return Lang::ru;
      if (token == "en") en = true;
      if (cut == rest.size()) break;
      rest.remove_prefix(cut + 1);
    }
    // Reached only when the whole value held no ru. It settles the matter before later variables
    // are read: LANGUAGE=en with LANG=ru_RU.UTF-8 gives en.
    if (en) return Lang::en;
  }
  return Lang::en;
}

Lang detect_lang(Lang choice) {
  // An explicit choice returns before the static below is reached, so it never causes a look at
  // the environment.
  if (choice == Lang::en || choice == Lang::ru) return choice;
  // Set on the first call that gets this far, once even if several threads arrive together; later
  // changes to the environment have no effect on the result.
  static const Lang from_locale = locale_lang(host_getenv);
  return from_locale;
}

}  // namespace velmora

/*
 * Runs the sign-up dialogue on a terminal: it asks a question at a time, checks the answer, puts
 * some of them to the service or the system, and hands the collected values to the saver in one
 * call at the end. The loop in Dialogue::run calls the handler of the current step, and the Next
 * it returns names either the following step or the result code, so branches and repeats need no
 * nested calls. Handlers share what they learn through the fields of Dialogue, which saveSettings
 * turns into configuration values. Nothing is saved before that step, so an early end leaves the
 * configuration as it was.
 */
#include "wizard/wizard.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/password_hash.h"
#include "common/program_check.h"
#include "common/resolver.h"
#include "common/runstate.h"
#include "common/util.h"
#include "wizard/self_service.h"

namespace zf::wizard {
namespace {

// Room for each answer, as the prompts promise it (the text may hold one
// byte less; a longer line is refused as a whole).
constexpr size_t kRoomText = 200;
// Nine characters fit, enough for yes, no, a menu digit or an airport code.
constexpr size_t kRoomChoice = 10;
constexpr size_t kRoomHost = 100;
// Also the limit for the path of a dump1090 found by search, not just for a typed device path.
constexpr size_t kRoomDevice = 255;
constexpr size_t kRoomArgs = 1000;
constexpr size_t kRoomLogPath = 1024;
// A value echoed in a message is cut here.
constexpr size_t kMaxEchoed = 80;

constexpr size_t kKeyLength = 16;
// The lower bound refuses a latitude of 0 and values around it, and the upper one is itself
// refused: 0.04 and 80 fail, 0.05 and -79.9 pass. The longitude limit below is inclusive and has
// no lower bound, since 0 is an ordinary longitude.
constexpr float kMinAbsLatitude = 0.05f;
constexpr float kMaxAbsLatitude = 80.0f;
constexpr float kMaxAbsLongitude = 179.999f;
constexpr long kMinAltitude = -2000;
constexpr long kMaxAltitude = 30000;
constexpr long kMinPort = 1;
constexpr long kMaxPort = 65000;
// This port and the next one only fill in the question about the raw feed; what is saved is yes or
// no, not the number. A change here must therefore match the port that the feeder really opens.
constexpr unsigned kDvbtRawPort = 30002;
constexpr unsigned kRawPort = 30334;
// Saved as the receiver's address together with kAutoconfigHost when the user accepts autoconfig.
constexpr unsigned kAutoconfigPort = 30002;
constexpr const char* kAutoconfigHost = "127.0.0.1";
constexpr const char* kDefaultLogPath = "/var/log";
constexpr const char* kBundledDump1090 = "/usr/lib/zelt/dump1090";
// The output is read as a number, the first process id. With two matches, 812 and 930 on separate
// lines, parsing stops at the line end and gives 812; no match prints nothing and gives 0.
constexpr const char* kPgrepDump1090 = "/usr/bin/pgrep dump1090";
constexpr const char* kPgrepFaup1090 = "/usr/bin/pgrep faup1090";
constexpr const char* kWhichDump1090 = "which dump1090";
// Indexed by the menu number less one, so the order must stay that of kTxtBaudMenu: choice 3 reads
// index 2, 921600.
constexpr const char* kBaudRates[] = {"57600", "115200", "921600", "1000000", "3000000"};

// Texts with conversions are used as printf formats, and the arguments at the place of use must
// follow their order and types. Texts without conversions are printed through a plain %s.
constexpr const char* kTxtNotWritable =
    "ERROR: config file '%s' is not writable. Please check that file permissions are correct!\n";
constexpr const char* kTxtWelcome = "Welcome to the ZELT Decoder/Feeder sign up wizard!\n";
constexpr const char* kTxtChecklist =
    "Before you continue please make sure that:\n\n"
    " 1 - Your ADS-B receiver is connected to this computer or is accessible over network\n"
    " 2 - You know your antenna's latitude/longitude up to 4 decimal points and the altitude in feet\n"
    " 3 - You have a working email address that will be used to contact you\n"
    " 4 - zeltfeed service is stopped. If not, please run: sudo service zeltfeed stop\n";
constexpr const char* kTxtTerminate = "To terminate - press Ctrl+C at any point\n\n";
constexpr const char* kTxtInputEnded = "\nInput ended, nothing was saved.\n";

constexpr const char* kTxtEmailPrompt =
    "\nStep 1.1 - Enter your email address (e.g. john.smith@example.com)\n$:";
constexpr const char* kTxtEmailBad = "Value %s is incorrect, please enter correct email address!\n\n";
// The three parts are the text before the bad character, the character itself and the text after
// it, so the user sees where it stands.
constexpr const char* kTxtEmailChar =
    "Invalid character %s[%c]%s, please a enter correct email address.\n";

constexpr const char* kTxtKeyIntro =
    "\nStep 1.2 - If you used to feed ZELT with ADS-B data before enter your sharing key.\n"
    "If you don't remember your sharing key, pelase use the retrival form:\n"
    "http://%s%s\n\n";
constexpr const char* kTxtKeyPrompt = "Otherwise leave this field empty and continue.\n$:";
constexpr const char* kTxtValueBad = "Value %s is incorrect, please enter correct value!\n\n";
constexpr const char* kTxtVerifyingKey = "\nVerifying sharing key...";
constexpr const char* kTxtNoResponseKey = "Got no response or empty response from the server :(\n\n";
constexpr const char* kTxtUnparsableKey = "Could not parse server response :(\n\n";
constexpr const char* kTxtNoResponse = "Got no response or empty response from the server :(\n";
constexpr const char* kTxtUnparsable = "Could not parse server response :(\n";
constexpr const char* kTxtOk = "OK\n\n";
constexpr const char* kTxtError = "ERROR\n\n";
constexpr const char* kTxtUnknownError = "Unknown error occured :(";

constexpr const char* kTxtMlatPrompt =
    "\nStep 1.3 - Would you like to participate in MLAT calculations? (yes/no)$:";
constexpr const char* kTxtMlatPrecise =
    "\nIMPORTANT: For MLAT calculations the antenna's location should be entered very precise!\n";

constexpr const char* kTxtAirportIntro =
    "\nStep 2 - Enter nearest airport code (IATA or ICAO)\n"
    "\nWe need to know your antenna's approximate position to filter bogus traffic as well as to "
    "enable ground position decoding. You can either enter nearest airport code or leave the field "
    "empty to provide exact antenna location. If your antenna is farther than 20 miles from the "
    "nearest airport we strongly recommend providing its true position instead as it may affect "
    "decoder's performance.\n"
    "\nIf you will ever need to change the location, please run the sign-up wizard again.\n";
constexpr const char* kTxtAirportPrompt = "\nEnter airport code or leave empty$:";
constexpr const char* kTxtAirportChar =
    "Invalid character %s[%c]%s, please enter correct airport code or leave the field empty.\n";
constexpr const char* kTxtAirportLength =
    "Entered code  %s doesn't seem valid, please enter correct airport code or leave the field "
    "empty.\n";

constexpr const char* kTxtLatPrompt = "\nStep 3.A - Enter antenna's latitude (DD.DDDD)\n$:";
constexpr const char* kTxtLonPrompt = "\nStep 3.B - Enter antenna's longitude (DDD.DDDD)\n$:";
constexpr const char* kTxtAltPrompt =
    "\nStep 3.C - Enter antenna's altitude above the sea level (in feet)\n$:";
constexpr const char* kTxtUsing =
    "\nUsing latitude: %.4f, longitude: %.4f, altitude: %dft above sea level\n";

constexpr const char* kTxtValidating = "\nValidating email/location information...";
constexpr const char* kTxtTryAgain = "\nWould you like to try again?\n";
constexpr const char* kTxtChoicePrompt = "\nEnter your choice (yes/no)$:";
constexpr const char* kTxtAborted = "\nRegistration aborted on request!\n";
constexpr const char* kTxtRefusedNotSaved = "\nRegistration refused: nothing was saved.\n";

constexpr const char* kTxtDump1090Running =
    "\nWe have detected that you already have a dump1090 instance running. We can therefore "
    "automatically configure the ZELT feeder to use existing receiver configuration, or you can "
    "manually configure all the parameters.\n";
constexpr const char* kTxtPiaware =
    "\nWe have detected that you already have a PiAware application instaled. We can therefore try "
    "to automatically configure the ZELT feeder to use existing receiver configuration, or you can "
    "manually configure all the parameters.\n";
constexpr const char* kTxtAutoconfigPrompt = "\nWould you like to use autoconfig (*yes*/no)$:";

constexpr const char* kTxtReceiverHead = "\nStep 4.1 - Receiver selection%s:\n\n";
constexpr const char* kTxtReceiverMlat =
    " (in order to run MLAT please use DVB-T stick with dump1090 utility bundled with zeltfeed)";
constexpr const char* kTxtReceiverMenu =
    " 1 - DVBT Stick (USB)\n"
    " -----------------------------------------------------\n"
    " 2 - SBS1, SBS1er or SBS3 (USB/Network)\n"
    " 3 - ModeS Beast (USB/Network)\n"
    " 4 - AVR Compatible (DVBT over network, etc)\n"
    " 5 - microADSB (USB/Network)\n\n";
constexpr const char* kTxtReceiverPrompt = "\nEnter your receiver type (1-5)$:";
constexpr const char* kTxtReceiverBad =
    "Value %s is incorrect, please choose correct receiver type!\n\n";

constexpr const char* kTxtDvbtHead = "\nStep 4.2 - Please select dump1090 variant:\n";
constexpr const char* kTxtDvbtMenu =
    " 1 - dump1090 with timestamps in the raw output (bundled with zeltfeed)\n";
constexpr const char* kTxtDvbtPrompt = "\nEnter your connection type (1)$:";
constexpr const char* kTxtConnectionBad =
    "Value %s is incorrect, please choose correct connection type!\n\n";
constexpr const char* kTxtChecking = "Checking for dump1090...";
constexpr const char* kTxtFound = "FOUND\n";
constexpr const char* kTxtNotFound = "NOT FOUND\n";
constexpr const char* kTxtProgramRefused = "The program %s is not used: %s.\n";
constexpr const char* kTxtArgsRefused = "Value %s is incorrect (%s), please enter correct value!\n\n";
constexpr const char* kTxtArgsPrompt =
    "\nStep 4.3 - Enter your additional dump1090 arguments or leave empty\n$:";

constexpr const char* kTxtConnectionHead =
    "\nStep 4.2 - Please select connection type:\n"
    " 1 - Network connection\n"
    " 2 - USB directly to this computer\n";
constexpr const char* kTxtConnectionPrompt = "\nEnter your connection type (1-2)$:";
constexpr const char* kTxtHostPrompt =
    "\nStep 4.3A - Please enter your receiver's IP address/hostname\n$:";
constexpr const char* kTxtHostBad =
    "Value %s is incorrect, please enter a correct hostname that resolves to a valid IP!\n";
constexpr const char* kTxtPortPrompt = "\nStep 4.3B - Please enter your receiver's data port number\n$:";
constexpr const char* kTxtPortBad =
    "Value %s is incorrect, please enter a correct port number 1-65000 !\n";
constexpr const char* kTxtDevicePrompt =
    "\nStep 4.3A - Please enter your receiver's COM port number/device path\n$:";
constexpr const char* kTxtDeviceBad =
    "Entered path, %s, does not exist in the file system or is inaccessible!\n";
constexpr const char* kTxtBaudMenu =
    "\nStep 4.3B - Please select your receiver's data baudrate:\n"
    " 1 -   57600 | Generic AVR\n"
    " 2 -  115200 | microADSB\n"
    " 3 -  921600 | SBS1,SBS1er,SBS3\n"
    " 4 - 1000000 | ModeS Beast - older configuration\n"
    " 5 - 3000000 | ModeS Beast\n";
constexpr const char* kTxtBaudPrompt = "Select baudrate (1-5)$:";
constexpr const char* kTxtTryAgainValue = "Value %s is incorrect, please try again!\n";

// Has to be formatted before it goes to ask, which prints its prompt verbatim and would show the
// %u as it stands. The same holds for kTxtLogPathPrompt.
constexpr const char* kTxtRawPrompt =
    "\nStep 5.1 - Would you like to enable RAW data feed on port %u (yes/no)$:";
constexpr const char* kTxtBsPrompt =
    "\nStep 5.2 - Would you like to enable Basestation data feed on port 30003 (yes/no)$:";
constexpr const char* kTxtMpxPrompt =
    "\nStep 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072 (yes/no)$:";
constexpr const char* kTxtBeastOutPrompt =
    "\nStep 5.4 - Would you like to enable the Beast output feed (every frame with its timestamp, for "
    "other decoders and map pages) on port 30005 (yes/no)$:";
constexpr const char* kTxtLogModeMenu =
    "\nStep 6A - Please select desired logfile mode:\n"
    " 0 -  Disabled\n"
    " 1 -  48 hour, 24h rotation\n"
    " 2 -  72 hour, 24h rotation\n";
constexpr const char* kTxtLogModePrompt = "Select logfile mode (0-2)$:";
constexpr const char* kTxtLogPathPrompt = "\nStep 6B - Please enter desired logfile path (%s):\n$:";
constexpr const char* kTxtLogPathBad = "Path %s is not accessible, please enter correct log path!\n";

constexpr size_t kMinPasswordLength = 8;
constexpr const char* kTxtPasswordIntro =
    "\nStep 7 - Web interface password\n"
    "The web interface (port %u) lets everyone who can reach it change these settings and restart\n"
    "the station. %s\n";
constexpr const char* kTxtPasswordIsSet =
    "It has a password; enter a new one to change it, or leave empty to keep it.";
constexpr const char* kTxtPasswordNone =
    "It has no password; enter one to protect it (any user name will do in the browser), or leave\n"
    "empty to leave it open.";
constexpr const char* kTxtPasswordPrompt = "Password$:";
constexpr const char* kTxtPasswordRepeat = "Repeat the password$:";
constexpr const char* kTxtPasswordShort = "The password must have at least %zu characters, please try again.\n";
constexpr const char* kTxtPasswordChars =
    "The password may hold neither control characters nor both kinds of quotes, please try again.\n";
constexpr const char* kTxtPasswordMismatch = "The two passwords differ, please try again.\n";
constexpr const char* kTxtPasswordNotHashed =
    "The password could not be stored safely (the system gave no random bytes); it is left as it was.\n";

constexpr const char* kTxtSubmitting = "\nSubmitting form data...";
constexpr const char* kTxtErrorLine = "ERROR\n";
constexpr const char* kTxtCheckInbox =
    "Please check your inbox and try again if you don't receive your key within the next 15 "
    "minutes.\n";
constexpr const char* kTxtStartNow = "\nTo start sending data now please execute:\nsudo service zeltfeed start\n";
constexpr const char* kTxtBadKeyFromService =
    "The service's answer holds no usable sharing key; the key will reach you by email.\n";

constexpr const char* kTxtSaving = "\nSaving settings to %s...";
constexpr const char* kTxtSavedOk = "OK\n";
constexpr const char* kTxtSavedRestart =
    "Settings saved, please run \"sudo service zeltfeed restart\" to use new configuration.\n";
constexpr const char* kTxtSaveFailed = "ERROR\n";
constexpr const char* kTxtSaveFailedSignedUp =
    "Settings could not be saved, you have successfully signed up though...\n";
constexpr const char* kTxtSaveFailedHint =
    "Settings could not be saved to %s, please check that it can be written and run the wizard "
    "again.\n";

// The order here is no promise of the order of questions: each handler picks its successor. A new
// step also needs a case in Dialogue::step, or reaching it ends the dialogue as failed.
enum class Step {
  Email,
  Key,
  Mlat,
  Airport,
  Latitude,
  Longitude,
  Altitude,
  Validate,
  Detect,
  Receiver,
  Dvbt,
  Connection,
  Host,
  Port,
  Device,
  Baud,
  Raw,
  Bs,
  Mpx,
  BeastOut,
  LogMode,
  LogPath,
  WebPassword,
  Register,
  Save,
};

// None belongs to the DVB-T choice, which is described by a program path and arguments instead of
// a network address or a device.
enum class Link { Network, Usb, None };

// One answer line: the text without its trailing blanks and line end.
struct Answer {
  std::string text;
  // May be true while text is empty: a line of 300 blanks overflows the room and is then trimmed
  // to nothing. Callers that treat an empty line specially therefore test both fields, so such a
  // line is not taken for a plain Enter.
  bool tooLong = false;  // the line did not fit the room; text holds its start
};

// The cast keeps bytes above 127, as in UTF-8 text, from turning negative and counting as control
// characters. A space is no control character here and passes.
bool hasControl(const std::string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// Whole-text decimal numbers; anything else is no number.
std::optional<long> wholeLong(const std::string& s) {
  // The size limit bounds the input but does not rule out overflow: twenty nines pass it and are
  // then refused because strtol reports a range error.
  if (s.empty() || s.size() > 20) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on failure but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The end pointer must have moved and must stand at the terminator: "12ft" stops at the f and is
  // no number, where strtol alone would give 12.
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<float> wholeFloat(const std::string& s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also accepts the words nan and inf, which the finiteness test turns away. A NaN would
  // otherwise slip through the range checks of the callers, because comparisons with it are false.
  if (errno != 0 || end == s.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return float(v);
}

// Keeps references to everything it is given, so it must not outlive the arguments of runWizard,
// which creates it for one run. The gathered values start empty, and one object serves one
// dialogue.
class Dialogue {
 public:
  Dialogue(const WizardSettings& settings, const Terminal& terminal, SelfService& service,
           const ConfigSaver& save, const SystemProbe& probe)
      : s_(settings), in_(terminal.in), out_(terminal.out), service_(service), save_(save),
        probe_(probe) {}

  int run();

 private:
  // The attribute lets the compiler check arguments against the format. It counts from 2 because
  // the hidden this is argument 1.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Prints the prompt and reads one line; nullopt at the end of input.
  std::optional<Answer> ask(const char* prompt, size_t room);
  std::optional<Answer> readLine(size_t room);
  // As ask, but a terminal does not show what is typed.
  std::optional<Answer> askSecret(const char* prompt, size_t room);
  // A value as it is echoed in a message.
  std::string shown(const Answer& a) const;
  // A probe without this function counts as running, so the dialogue then ends through its own
  // steps alone.
  bool keepRunning() const { return !probe_.running || probe_.running(); }

  // Each step returns the next one, or a result code.
  struct Next {
    // When set, the dialogue goes on there and result is ignored; when empty, run returns result.
    std::optional<Step> step;
    int result = kWizardDone;
  };
  static Next go(Step s) { return Next{s, kWizardDone}; }
  static Next end(int result) { return Next{std::nullopt, result}; }
  // End of input is a failure even if every question so far was answered, since the settings are
  // incomplete until the last step.
  Next inputEnded() {
    say("%s", kTxtInputEnded);
    return end(kWizardFailed);
  }

  Next step(Step s);
  Next email();
  Next key();
  Next mlat();
  Next airport();
  Next latitude();
  Next longitude();
  Next altitude();
  Next validate();
  Next detect();
  Next receiver();
  Next dvbt();
  Next connection();
  Next host();
  Next port();
  Next device();
  Next baud();
  Next yesNo(const std::string& prompt, bool& value, Step next);
  // Asks until a line is given (an empty one asks again) and hands it to take.
  template <typename Take>
  Next untilAnswered(const char* prompt, Take take);
  // A whole number from lo to hi for take; an empty line asks the step
  // again, any other wrong answer is echoed in `bad` first.
  template <typename Take>
  Next number(Step self, const char* prompt, size_t room, long lo, long hi, const char* bad,
              Take take);
  // A line without control characters that ok() accepts, for take; an empty
  // line asks the step again, any other wrong answer is echoed in `bad` first.
  template <typename Ok, typename Take>
  Next checkedText(Step self, const char* prompt, size_t room, const char* bad, Ok ok, Take take);
  Next logMode();
  Next logPath();
  Next registration();
  Next webPassword();
  Next saveSettings();

  // A verified key makes the service's location check unnecessary, so the coordinates lead
  // straight to the search for a running decoder. Without one the service has to accept the email
  // and location first.
  Step afterLocation() const { return keyVerified_ ? Step::Detect : Step::Validate; }

  const WizardSettings& s_;
  FILE* in_;
  FILE* out_;
  SelfService& service_;
  const ConfigSaver& save_;
  const SystemProbe& probe_;

  // Gathered values.
  std::string email_;
  // Set only after the service accepted the key, so a refused one is not kept. It stays empty in
  // reconfigure mode although keyVerified_ is true there, which is why registration tests both.
  std::string enteredKey_;
  bool keyVerified_ = false;
  bool mlatWanted_ = false;
  // The airport code decides which half counts. Entering coordinates clears it, and it is used
  // again to choose the step to return to when the service refuses the location.
  Location where_;
  unsigned receiver_ = 0;
  Link link_ = Link::None;
  std::string hostName_;
  long port_ = 0;
  std::string device_;
  // The menu choice, not the rate; saveSettings translates it, and 0 means that no rate was
  // chosen.
  int baud_ = 0;  // 1..5
  std::string dump1090Path_;
  std::string procArgs_;
  bool raw_ = false;
  bool bs_ = false;
  bool mpx_ = false;
  // Tells an answer of no apart from a question that was not put: an unasked setting is saved as
  // an empty value, an answered one as yes or no. beastOutAsked_ does the same for its question.
  bool mpxAsked_ = false;
  bool beastOut_ = false;
  bool beastOutAsked_ = false;
  long logMode_ = 0;
  std::string logPath_;
  std::string webPasswordHash_;  // as hashPassword writes it; "" keeps what the file has
  // Filled only by a new registration with a usable key in the answer, and then preferred to the
  // other keys when saving.
  std::string newKey_;
};

void Dialogue::say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out_, format, ap);
  va_end(ap);
}

std::string Dialogue::shown(const Answer& a) const {
  // The cut comes before the filtering, so no more than 80 bytes of a long answer are processed.
  std::string t = terminalText(a.text.substr(0, kMaxEchoed));
  // The dots mark a cut made either here or by readLine: a 120-character address shows its first
  // 80 bytes and the dots.
  if (a.tooLong || a.text.size() > kMaxEchoed) t += "...";
  return t;
}

// Reads one whole line. Characters past the room are read and dropped, so
// the rest of a long line never becomes the answer to the next question.
std::optional<Answer> Dialogue::readLine(size_t room) {
  Answer a;
  // Separates end of input from a last line without a line end. "yes" followed directly by the end
  // is still an answer, and the next read then reports the end; a bare line end gives an empty
  // answer, not the end.
  bool any = false;
  for (;;) {
    int c = std::getc(in_);
    if (c == EOF) {
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    // One byte of the room is reserved, so a room of 10 takes nine characters. The count is made
    // before the trailing blanks are trimmed, so "yes" followed by ten blanks is too long although
    // its text ends up as "yes".
    if (a.text.size() + 1 < room) {
      a.text.push_back(char(c));
    } else {
      a.tooLong = true;
    }
  }
  while (!a.text.empty() && static_cast<unsigned char>(a.text.back()) <= 32) a.text.pop_back();
  return a;
}

std::optional<Answer> Dialogue::ask(const char* prompt, size_t room) {
  say("%s", prompt);
  // The prompt ends without a line end, so a buffered stream could hold it back while the program
  // already waits for the answer.
  std::fflush(out_);
  return readLine(room);
}

int Dialogue::run() {
  // Checked before the first question, so the user does not answer everything only to fail at
  // saving. With the system probe a missing file passes, since only an existing one is tested.
  if (probe_.notWritable && probe_.notWritable(s_.configPath)) {
    say(kTxtNotWritable, s_.configPath.c_str());
    return kWizardFailed;
  }
  say("\n%s\n%s%s", kTxtWelcome, kTxtChecklist, kTxtTerminate);
  std::optional<Step> next = Step::Email;
  // A registered station starts at the receiver choice. Setting keyVerified_ marks it as known to
  // the service, and the email, key, MLAT and location questions are skipped, the MLAT setting
  // being carried over from the current configuration.
  if (s_.reconfigure) {
    keyVerified_ = true;
    mlatWanted_ = s_.currentMlat;
    next = Step::Receiver;
  }
  while (next) {
    // Handlers that want their question repeated return their own step and so pass here again,
    // which lets a stop request end the dialogue between two attempts. Handlers that loop by
    // themselves repeat this test inside.
    if (!keepRunning()) return kWizardFailed;
    Next n = step(*next);
    std::fflush(out_);
    if (!n.step) return n.result;
    next = n.step;
  }
  return kWizardFailed;
}

// Maps a step to its handler. There is no default label, so a compiler can warn when a step has no
// case.
Dialogue::Next Dialogue::step(Step s) {
  switch (s) {
    case Step::Email: return email();
    case Step::Key: return key();
    case Step::Mlat: return mlat();
    case Step::Airport: return airport();
    case Step::Latitude: return latitude();
    case Step::Longitude: return longitude();
    case Step::Altitude: return altitude();
    case Step::Validate: return validate();
    case Step::Detect: return detect();
    case Step::Receiver: return receiver();
    case Step::Dvbt: return dvbt();
    case Step::Connection: return connection();
    case Step::Host: return host();
    case Step::Port: return port();
    case Step::Device: return device();
    case Step::Baud: return baud();
    // The port in the question depends on the receiver: choice 1 shows 30002, the others 30334.
    // The local buffer lives long enough because yesNo takes its own copy as a string.
    case Step::Raw: {
      char prompt[128];
      std::snprintf(prompt, sizeof prompt, kTxtRawPrompt, receiver_ == 1 ? kDvbtRawPort : kRawPort);
      return yesNo(prompt, raw_, Step::Bs);
    }
    // The question about port 20072 is put for receiver 2 alone; the others go directly to the
    // Beast output.
    case Step::Bs: return yesNo(kTxtBsPrompt, bs_, receiver_ == 2 ? Step::Mpx : Step::BeastOut);
    case Step::Mpx:
      mpxAsked_ = true;
      return yesNo(kTxtMpxPrompt, mpx_, Step::BeastOut);
    case Step::BeastOut:
      beastOutAsked_ = true;
      return yesNo(kTxtBeastOutPrompt, beastOut_, Step::LogMode);
    case Step::LogMode: return logMode();
    case Step::LogPath: return logPath();
    case Step::WebPassword: return webPassword();
    case Step::Register: return registration();
    case Step::Save: return saveSettings();
  }
  return end(kWizardFailed);
}

template <typename Take>
Dialogue::Next Dialogue::untilAnswered(const char* prompt, Take take) {
  // Loops here instead of returning a step, because going back would repeat what the caller did
  // before the question: in validate and registration that is a request to the service.
  for (;;) {
    if (!keepRunning()) return end(kWizardFailed);
    std::optional<Answer> a = ask(prompt, kRoomChoice);
    if (!a) return inputEnded();
    if (a->text.empty() && !a->tooLong) continue;
    return take(*a);
  }
}

template <typename Take>
Dialogue::Next Dialogue::number(Step self, const char* prompt, size_t room, long lo, long hi,
                                const char* bad, Take take) {
  std::optional<Answer> a = ask(prompt, room);
  if (!a) return inputEnded();
  // A plain Enter repeats the question without an error message; an overlong line of blanks falls
  // through and is reported.
  if (a->text.empty() && !a->tooLong) return go(self);
  std::optional<long> v = a->tooLong ? std::nullopt : wholeLong(a->text);
  // Both bounds are inclusive. For the receiver menu, 1 to 5, the answer 7 parses but exceeds hi,
  // is echoed in the message and leads back to the same step.
  if (!v || *v < lo || *v > hi) {
    say(bad, shown(*a).c_str());
    return go(self);
  }
  // take receives a value within the bounds, so callers can narrow it to int or unsigned without
  // losing anything.
  return take(*v);
}

template <typename Ok, typename Take>
Dialogue::Next Dialogue::checkedText(Step self, const char* prompt, size_t room, const char* bad,
                                     Ok ok, Take take) {
  std::optional<Answer> a = ask(prompt, room);
  if (!a) return inputEnded();
  if (a->text.empty() && !a->tooLong) return go(self);
  // The order matters: ok asks the system about the text, so a cut-off line or one with control
  // characters is turned away before it gets that far.
  if (a->tooLong || hasControl(a->text) || !ok(a->text)) {
    say(bad, shown(*a).c_str());
    return go(self);
  }
  return take(a->text);
}

Dialogue::Next Dialogue::email() {
  std::optional<Answer> a = ask(kTxtEmailPrompt, kRoomText);
  if (!a) return inputEnded();
  if (a->text.empty()) return go(Step::Email);
  const std::string& t = a->text;
  size_t at = t.find('@');
  if (a->tooLong || at == std::string::npos || at == 0 || t.find('@', at + 1) != std::string::npos ||
      t.size() - at - 1 <= 2) {
    say(kTxtEmailBad, shown(*a).c_str());
    return go(Step::Email);
  }
  std::string lower;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c <= 32 || c == 127) {
      say(kTxtEmailChar, terminalText(t.substr(0, i)).c_str(), c == 127 || c < 32 ? '?' : char(c),
          terminalText(t.substr(i + 1)).c_str());
      return go(Step::Email);
    }
    // tolower takes the unsigned value because a negative char other than EOF is undefined for it.
    lower.push_back(char(std::tolower(c)));
  }
  // Stored only after the whole address passed, so an attempt that fails halfway leaves no partial
  // value behind.
  email_ = lower;
  return go(Step::Key);
}

Dialogue::Next Dialogue::key() {
  say(kTxtKeyIntro, terminalText(s_.serviceHost).c_str(), kForgottenKeyPath);
  std::optional<Answer> a = ask(kTxtKeyPrompt, kRoomText);
  if (!a) return inputEnded();
  // No key is a normal answer: enteredKey_ stays empty, which later sends the dialogue through
  // registration to obtain one.
  if (a->text.empty() && !a->tooLong) return go(Step::Mlat);
  // Checked locally first, so a key of the wrong length or with unsuitable characters costs no
  // request.
  if (a->tooLong || !usableSharingKey(a->text)) {
    say(kTxtValueBad, shown(*a).c_str());
    return go(Step::Key);
  }
  say("%s", kTxtVerifyingKey);
  // The request below may block for a while, so the progress text has to be visible before it
  // starts.
  std::fflush(out_);
  ServiceReply r = parseServiceReply(service_.get(keyCheckRequest(a->text, email_)));
  // Anything but success ends the wizard instead of asking for the key again. The info text can be
  // printed directly because parseServiceReply has already made it fit for the terminal.
  switch (r.kind) {
    case ServiceReply::Kind::None:
      say("%s", kTxtNoResponseKey);
      return end(kWizardFailed);
    case ServiceReply::Kind::Unparsable:
      say("%s", kTxtUnparsableKey);
      return end(kWizardFailed);
    case ServiceReply::Kind::Refused:
      say("%s%s\n", kTxtError, r.hasInfo ? r.info.c_str() : kTxtUnknownError);
      return end(kWizardFailed);
    case ServiceReply::Kind::Success:
      say("%s%s\n", kTxtOk, r.info.c_str());
      break;
  }
  enteredKey_ = a->text;
  keyVerified_ = true;
  return go(Step::Mlat);
}

Dialogue::Next Dialogue::mlat() {
  std::optional<Answer> a = ask(kTxtMlatPrompt, kRoomChoice);
  if (!a) return inputEnded();
  // Another answer, an empty one included, repeats the question without a message; only lower-case
  // yes and no count.
  if (a->tooLong || (a->text != "yes" && a->text != "no")) return go(Step::Mlat);
  mlatWanted_ = a->text == "yes";
  if (mlatWanted_) {
    say("%s", kTxtMlatPrecise);
    // MLAT needs exact coordinates, so the airport question is skipped and the coordinates are
    // asked even when the key is verified.
    return go(Step::Latitude);
  }
  // A verified key without MLAT needs no location at all. where_ then keeps its defaults, which
  // does no harm because this path also skips registration and goes from the password to saving.
  return go(keyVerified_ ? Step::Detect : Step::Airport);
}

Dialogue::Next Dialogue::airport() {
  say("%s", kTxtAirportIntro);
  std::optional<Answer> a = ask(kTxtAirportPrompt, kRoomChoice);
  if (!a) return inputEnded();
  if (a->text.empty() && !a->tooLong) {
    // A previous round may have left a code here that the service refused. It has to go, or the
    // request would still be for that airport.
    where_.airportCode.clear();
    return go(Step::Latitude);
  }
  if (a->tooLong) {
    say(kTxtAirportLength, shown(*a).c_str());
    return go(Step::Airport);
  }
  std::string code;
  const std::string& t = a->text;
  for (size_t i = 0; i < t.size(); ++i) {
    // Upper-cased before the check, so "lhr" is accepted and stored as LHR.
    char c = char(std::toupper(static_cast<unsigned char>(t[i])));
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      unsigned char u = static_cast<unsigned char>(c);
      // The code is upper-cased as it is checked: the part before the
      // character is shown upper-cased, the rest as typed.
      say(kTxtAirportChar, code.c_str(), u < 32 || u == 127 ? '?' : c,
          terminalText(t.substr(i + 1)).c_str());
      return go(Step::Airport);
    }
    code.push_back(c);
  }
  if (code.size() != 3 && code.size() != 4) say(kTxtAirportLength, code.c_str());
  where_.airportCode = code;
  return go(Step::Validate);
}

Dialogue::Next Dialogue::latitude() {
  std::optional<Answer> a = ask(kTxtLatPrompt, kRoomText);
  if (!a) return inputEnded();
  std::optional<float> v = a->tooLong ? std::nullopt : wholeFloat(a->text);
  // The order of the tests matters, since v must hold a number before it is compared. An empty
  // line fails here like other wrong text and is reported, unlike in number.
  if (!v || std::fabs(*v) < kMinAbsLatitude || std::fabs(*v) >= kMaxAbsLatitude) {
    say(kTxtValueBad, shown(*a).c_str());
    return go(Step::Latitude);
  }
  where_.latitude = *v;
  return go(Step::Longitude);
}

Dialogue::Next Dialogue::longitude() {
  std::optional<Answer> a = ask(kTxtLonPrompt, kRoomText);
  if (!a) return inputEnded();
  std::optional<float> v = a->tooLong ? std::nullopt : wholeFloat(a->text);
  // The limit itself is accepted: 179.999 passes and 180 does not, in both directions.
  if (!v || std::fabs(*v) > kMaxAbsLongitude) {
    say(kTxtValueBad, shown(*a).c_str());
    return go(Step::Longitude);
  }
  where_.longitude = *v;
  return go(Step::Altitude);
}

Dialogue::Next Dialogue::altitude() {
  std::optional<Answer> a = ask(kTxtAltPrompt, kRoomText);
  if (!a) return inputEnded();
  std::optional<long> v = a->tooLong ? std::nullopt : wholeLong(a->text);
  // Whole feet only: "120.5" is no whole number and is refused, while -50 for a site below sea
  // level passes.
  if (!v || *v < kMinAltitude || *v > kMaxAltitude) {
    say(kTxtValueBad, shown(*a).c_str());
    return go(Step::Altitude);
  }
  where_.altitude = int(*v);
  // From here on the coordinates count, and an airport code from an earlier round must not
  // override them in the request.
  where_.airportCode.clear();
  say(kTxtUsing, double(where_.latitude), double(where_.longitude), where_.altitude);
  return go(afterLocation());
}

Dialogue::Next Dialogue::validate() {
  say("%s", kTxtValidating);
  std::fflush(out_);
  ServiceReply r = parseServiceReply(service_.get(locationCheckRequest(where_, email_)));
  // Without a readable answer the wizard ends. Success and refusal both go on to the yes/no
  // question below, where yes means accepting the location in the first case and entering it again
  // in the second.
  switch (r.kind) {
    case ServiceReply::Kind::None:
      say("%s", kTxtNoResponse);
      return end(kWizardFailed);
    case ServiceReply::Kind::Unparsable:
      say("%s", kTxtUnparsable);
      return end(kWizardFailed);
    case ServiceReply::Kind::Success:
      say("%s%s\n", kTxtOk, r.aptSummary.c_str());
      break;
    case ServiceReply::Kind::Refused:
      say("%s%s\n%s", kTxtError, r.hasInfo ? r.info.c_str() : kTxtUnknownError, kTxtTryAgain);
      break;
  }
  return untilAnswered(kTxtChoicePrompt, [&](const Answer& a) {
    // Only a clear yes continues; a typing error counts as no and ends the dialogue as aborted,
    // which callers can tell from a failure.
    if (a.tooLong || a.text != "yes") {
      say("%s", kTxtAborted);
      return end(kWizardAborted);
    }
    if (r.kind == ServiceReply::Kind::Success) return go(Step::Detect);
    // Returns to the kind of location that was entered: coordinates leave the code empty and start
    // again at the latitude, an airport is asked for again.
    return go(where_.airportCode.empty() ? Step::Latitude : Step::Airport);
  });
}

Dialogue::Next Dialogue::detect() {
  bool found = false;
  // Any process id of 1 or more counts as a running decoder. The PiAware setting is looked at only
  // when neither program runs, so at most one of the two explanations is printed.
  if (probe_.commandNumber && (probe_.commandNumber(kPgrepDump1090) >= 1 ||
                               probe_.commandNumber(kPgrepFaup1090) >= 1)) {
    say("%s", kTxtDump1090Running);
    found = true;
  } else if (s_.piawareInstalled) {
    say("%s", kTxtPiaware);
    found = true;
  }
  if (!found) return go(Step::Receiver);
  return untilAnswered(kTxtAutoconfigPrompt, [&](const Answer& a) {
    if (a.tooLong || (a.text != "yes" && a.text != "y")) return go(Step::Receiver);
    // Accepting equals answering "AVR compatible, network, this computer": saveSettings turns it
    // into the receiver avr-tcp on port 30002.
    receiver_ = 4;
    link_ = Link::Network;
    hostName_ = kAutoconfigHost;
    port_ = kAutoconfigPort;
    // The steps for the output feeds are skipped, so these two are set to no, while the Mpx and
    // Beast questions stay unasked and are saved as empty values.
    raw_ = false;
    bs_ = false;
    return go(Step::LogMode);
  });
}

Dialogue::Next Dialogue::receiver() {
  say(kTxtReceiverHead, mlatWanted_ ? kTxtReceiverMlat : "");
  say("%s", kTxtReceiverMenu);
  return number(Step::Receiver, kTxtReceiverPrompt, kRoomChoice, 1, 5, kTxtReceiverBad, [&](long v) {
    receiver_ = unsigned(v);
    mpxAsked_ = false;
    return go(receiver_ == 1 ? Step::Dvbt : Step::Connection);
  });
}

Dialogue::Next Dialogue::dvbt() {
  say("%s%s", kTxtDvbtHead, kTxtDvbtMenu);
  std::optional<Answer> a = ask(kTxtDvbtPrompt, kRoomChoice);
  if (!a) return inputEnded();
  if (a->text.empty() && !a->tooLong) return go(Step::Dvbt);
  if (a->tooLong || a->text != "1") {
    say(kTxtConnectionBad, shown(*a).c_str());
    return go(Step::Dvbt);
  }
  // Also makes saveSettings take the receiver name from its network table, where entry 1 is dvbt
  // as in the USB table.
  link_ = Link::None;
  say("%s", kTxtChecking);
  // The bundled program has priority; the search through which runs only when it is absent, and
  // may yield an empty string.
  std::string candidate = kBundledDump1090;
  auto exists = [&](const std::string& p) { return probe_.exists && probe_.exists(p); };
  if (!exists(candidate)) candidate = probe_.commandLine ? probe_.commandLine(kWhichDump1090) : "";
  std::optional<std::string> refused;
  // The refusal check runs only for a path that exists, so a missing program is reported as not
  // found without a reason.
  if (!candidate.empty() && exists(candidate) && probe_.programRefusal) refused = probe_.programRefusal(candidate);
  // A path from the search is tested for existence here as well, since the first test covered the
  // bundled one alone. The length limit is the same as for a typed device path.
  if (candidate.empty() || !exists(candidate) || hasControl(candidate) ||
      candidate.size() >= kRoomDevice || refused) {
    say("%s", kTxtNotFound);
    // A refused program prints NOT FOUND followed by the reason, so the user can tell it from one
    // that is really absent.
    if (refused) say(kTxtProgramRefused, shown(Answer{candidate, false}).c_str(), refused->c_str());
    dump1090Path_.clear();
  } else {
    say("%s", kTxtFound);
    dump1090Path_ = candidate;
  }
  // Repeats only the question about arguments. Returning Step::Dvbt would ask for the variant
  // again and repeat the search for the program.
  for (;;) {
    if (!keepRunning()) return end(kWizardFailed);
    std::optional<Answer> args = ask(kTxtArgsPrompt, kRoomArgs);
    if (!args) return inputEnded();
    // An empty line passes, since the arguments are optional; decoderArgumentsRefusal then judges
    // the text and its reason is shown to the user.
    if (args->tooLong || hasControl(args->text)) {
      say(kTxtValueBad, shown(*args).c_str());
      continue;
    }
    if (std::optional<std::string> why = decoderArgumentsRefusal(args->text)) {
      say(kTxtArgsRefused, shown(*args).c_str(), why->c_str());
      continue;
    }
    procArgs_ = args->text;
    break;
  }
  return go(Step::Raw);
}

Dialogue::Next Dialogue::connection() {
  say("%s", kTxtConnectionHead);
  std::optional<Answer> a = ask(kTxtConnectionPrompt, kRoomChoice);
  if (!a) return inputEnded();
  if (a->text.empty() && !a->tooLong) return go(Step::Connection);
  // tooLong is tested as well because "1" followed by many blanks is trimmed to "1" but is still
  // an overlong line.
  if (!a->tooLong && a->text == "1") {
    link_ = Link::Network;
    return go(Step::Host);
  }
  if (!a->tooLong && a->text == "2") {
    link_ = Link::Usb;
    return go(Step::Device);
  }
  say(kTxtConnectionBad, shown(*a).c_str());
  return go(Step::Connection);
}

Dialogue::Next Dialogue::host() {
  return checkedText(
      Step::Host, kTxtHostPrompt, kRoomHost, kTxtHostBad,
      [&](const std::string& t) { return probe_.resolves && probe_.resolves(t); },
      [&](const std::string& t) {
        hostName_ = t;
        return go(Step::Port);
      });
}

Dialogue::Next Dialogue::port() {
  return number(Step::Port, kTxtPortPrompt, kRoomHost, kMinPort, kMaxPort, kTxtPortBad, [&](long v) {
    port_ = v;
    return go(Step::Raw);
  });
}

Dialogue::Next Dialogue::device() {
  return checkedText(
      Step::Device, kTxtDevicePrompt, kRoomDevice, kTxtDeviceBad,
      [&](const std::string& t) { return probe_.exists && probe_.exists(t); },
      [&](const std::string& t) {
        device_ = t;
        return go(Step::Baud);
      });
}

Dialogue::Next Dialogue::baud() {
  say("%s", kTxtBaudMenu);
  return number(Step::Baud, kTxtBaudPrompt, kRoomChoice, 1, 5, kTxtTryAgainValue, [&](long v) {
    // Kept as the menu number; the rate is looked up when the settings are saved.
    baud_ = int(v);
    return go(Step::Raw);
  });
}

Dialogue::Next Dialogue::yesNo(const std::string& prompt, bool& value, Step next) {
  for (;;) {
    // Wrong answers repeat inside this loop and do not return to run, so the stop request has to
    // be checked here.
    if (!keepRunning()) return end(kWizardFailed);
    std::optional<Answer> a = ask(prompt.c_str(), kRoomChoice);
    if (!a) return inputEnded();
    if (!a->tooLong && (a->text == "yes" || a->text == "no")) {
      // value is written only once a valid answer is there; until then, and when the input ends,
      // it keeps what it had.
      value = a->text == "yes";
      return go(next);
    }
  }
}

Dialogue::Next Dialogue::logMode() {
  say("%s", kTxtLogModeMenu);
  return number(Step::LogMode, kTxtLogModePrompt, kRoomChoice, 0, 2, kTxtTryAgainValue, [&](long v) {
    logMode_ = v;
    // The path is asked for in mode 0 too, so logpath is saved whether or not logging is on.
    return go(Step::LogPath);
  });
}

Dialogue::Next Dialogue::logPath() {
  char prompt[128];
  std::snprintf(prompt, sizeof prompt, kTxtLogPathPrompt, kDefaultLogPath);
  std::optional<Answer> a = ask(prompt, kRoomLogPath);
  if (!a) return inputEnded();
  // A plain Enter takes the default, which must then pass the same existence test as a typed path.
  // An overlong line of blanks does not count as Enter and is refused below.
  std::string path = a->text.empty() && !a->tooLong ? std::string(kDefaultLogPath) : a->text;
  if (a->tooLong || hasControl(path) || !probe_.exists || !probe_.exists(path)) {
    say(kTxtLogPathBad, shown(Answer{path, a->tooLong}).c_str());
    return go(Step::LogPath);
  }
  logPath_ = path;
  return go(Step::WebPassword);
}

std::optional<Answer> Dialogue::askSecret(const char* prompt, size_t room) {
  say("%s", prompt);
  std::fflush(out_);
  int fd = fileno(in_);
  termios saved{};
  // Echo is switched off only if the input is a terminal whose settings could be read. Input from
  // a pipe or file is read as it is, without terminal calls.
  bool quiet = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= ~tcflag_t(ECHO);
    // The flushing variant drops keys the terminal received before the prompt, so typing ahead,
    // which was still echoed, does not end up in the password.
    tcsetattr(fd, TCSAFLUSH, &t);
  }
  std::optional<Answer> a = readLine(room);
  if (quiet) {
    // Restored before the answer is looked at, so end of input leaves the terminal with its old
    // settings as well.
    tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the cursor still stands behind the prompt.
    say("\n");
  }
  return a;
}

// The password is never echoed, printed or put into a message.
Dialogue::Next Dialogue::webPassword() {
  say(kTxtPasswordIntro, s_.webPort, s_.webPasswordSet ? kTxtPasswordIsSet : kTxtPasswordNone);
  for (;;) {
    if (!keepRunning()) return end(kWizardFailed);
    std::optional<Answer> a = askSecret(kTxtPasswordPrompt, kRoomText);
    if (!a) return inputEnded();
    // The hash stays empty, and saveSettings then leaves the password key out, which keeps the
    // present state, with or without a password.
    if (a->text.empty() && !a->tooLong) break;
    // One kind of quote is allowed, both together are not: a password with an apostrophe passes
    // unless it also holds a double quote.
    if (a->tooLong || hasControl(a->text) ||
        (a->text.find('"') != std::string::npos && a->text.find('\'') != std::string::npos)) {
      say("%s", kTxtPasswordChars);
      continue;
    }
    if (a->text.size() < kMinPasswordLength) {
      say(kTxtPasswordShort, kMinPasswordLength);
      continue;
    }
    std::optional<Answer> again = askSecret(kTxtPasswordRepeat, kRoomText);
    if (!again) return inputEnded();
    // A mismatch starts over with the first prompt, because it is unknown which of the two entries
    // holds the typing error.
    if (again->text != a->text) {
      say("%s", kTxtPasswordMismatch);
      continue;
    }
    // Only the salted hash is kept and saved, never the password itself.
    try {
      // May throw when no random bytes are available. The hash then stays empty, and the dialogue
      // goes on with the password setting unchanged instead of losing all the other answers.
      webPasswordHash_ = hashPassword(a->text);
    } catch (const std::exception&) {
      say("%s", kTxtPasswordNotHashed);
    }
    break;
  }
  // Reconfigure mode keeps the station's key and registration as they are.
  if (s_.reconfigure) return go(Step::Save);
  // Registration is needed for a new key, and also for MLAT with an existing key, because the
  // service must learn the exact location. A verified key without MLAT goes straight to saving.
  return go(mlatWanted_ || enteredKey_.empty() ? Step::Register : Step::Save);
}

Dialogue::Next Dialogue::registration() {
  say("%s", kTxtSubmitting);
  std::fflush(out_);
  // Both parts are tested because keyVerified_ alone does not prove that a key was typed. With a
  // key the request updates that station, otherwise it registers a new one.
  bool update = keyVerified_ && !enteredKey_.empty();
  ServiceReply r = parseServiceReply(
      service_.get(registrationRequest(update, where_, email_, receiver_, enteredKey_)));
  switch (r.kind) {
    // The request may have reached the service even though no answer came back, hence the hint
    // about the inbox. Nothing is saved.
    case ServiceReply::Kind::None:
      say("%s%s%s", kTxtErrorLine, kTxtNoResponse, kTxtCheckInbox);
      return end(kWizardFailed);
    case ServiceReply::Kind::Unparsable:
      say("%s", kTxtUnparsable);
      return end(kWizardFailed);
    case ServiceReply::Kind::Success:
      say("%s%s\n%s", kTxtOk, r.info.c_str(), kTxtStartNow);
      // An update keeps the key that was entered, so a key in the answer matters only for a new
      // registration.
      if (!update) {
        // The key from the service passes the same test as a typed one before it can reach the
        // configuration file. An unusable one is reported, and the other settings are still saved.
        if (r.hasKey && usableSharingKey(r.key)) {
          newKey_ = r.key;
        } else {
          say("%s", kTxtBadKeyFromService);
        }
      }
      break;
    case ServiceReply::Kind::Refused:
      say("%s%s\n%s", kTxtError, r.hasInfo ? r.info.c_str() : kTxtUnknownError, kTxtTryAgain);
      // The question is asked: "yes" submits the form again; anything else
      // ends the dialogue without a configuration that has no key to feed with.
      return untilAnswered(kTxtChoicePrompt, [&](const Answer& a) {
        // Sends the same values once more; they cannot be edited at this point.
        if (!a.tooLong && a.text == "yes") return go(Step::Register);
        say("%s", kTxtRefusedNotSaved);
        return end(kWizardFailed);
      });
  }
  return go(Step::Save);
}

Dialogue::Next Dialogue::saveSettings() {
  // The receiver keys are the wizard's: those this receiver does not use
  // are removed (an empty value), every other key of the file stays.
  ConfigValues v{{"host", ""}, {"path", ""}, {"procargs", ""}, {"baudrate", ""}, {"mpx", ""}};
  // A newly issued key wins, then the one entered and verified, then the one already configured.
  // Reconfigure mode has neither of the first two and so keeps the current key.
  std::string key = !newKey_.empty() ? newKey_ : !enteredKey_.empty() ? enteredKey_ : s_.currentKey;
  v["zeltkey"] = key;
  // Indexed by the menu number from 1 to 5, with an empty entry at 0 so that no subtraction is
  // needed. Receiver 3 is beast over USB and beast-tcp over the network; receivers 4 and 5 share
  // avr-tcp.
  static constexpr const char* kReceiverUsb[] = {"", "dvbt", "sbs1usb", "beast", "avr", "microadsb"};
  static constexpr const char* kReceiverNet[] = {"", "dvbt", "sbs1tcp", "beast-tcp", "avr-tcp",
                                                 "avr-tcp"};
  if (receiver_ >= 1 && receiver_ <= 5) {
    v["receiver"] = link_ == Link::Usb ? kReceiverUsb[receiver_] : kReceiverNet[receiver_];
  }
  // Tested before the link, because the DVB-T choice uses path for the program, whereas a USB
  // receiver uses the same key for its device.
  if (receiver_ == 1) {
    v["path"] = dump1090Path_;
    v["procargs"] = procArgs_;
  } else if (link_ == Link::Network) {
    v["host"] = hostName_ + ":" + std::to_string(port_);
  } else if (link_ == Link::Usb) {
    v["path"] = device_;
    // Choice 4 reads index 3 and saves 1000000. The range test keeps an unset 0 from reading in
    // front of the table.
    if (baud_ >= 1 && baud_ <= 5) v["baudrate"] = kBaudRates[baud_ - 1];
  }
  // Otherwise mpx keeps the empty value set above, which removes an entry left by another
  // receiver.
  if (receiver_ == 2 && mpxAsked_) v["mpx"] = mpx_ ? "yes" : "no";
  v["bs"] = bs_ ? "yes" : "no";
  v["raw"] = raw_ ? "yes" : "no";
  // Autoconfig does not ask this question, and the empty value then removes the key instead of
  // writing a no that the user never gave.
  v["beast-out"] = !beastOutAsked_ ? "" : beastOut_ ? "yes" : "no";
  v["mlat"] = mlatWanted_ ? "yes" : "no";
  // A station with GPS takes part in MLAT with its GPS position and time.
  v["mlat-without-gps"] = mlatWanted_ && !s_.gpsPresent ? "yes" : "no";
  v["logmode"] = std::to_string(logMode_);
  v["logpath"] = logPath_;
  // Left out when empty, in contrast to the receiver keys: an empty value would remove the key and
  // with it the existing password.
  if (!webPasswordHash_.empty()) v[kWebPasswordKey] = webPasswordHash_;

  say(kTxtSaving, s_.configPath.c_str());
  std::fflush(out_);
  // A missing saver counts as a failed save, so success is reported only after a call that
  // returned true.
  if (save_ && save_(v)) {
    say("%s", kTxtSavedOk);
    // A station that was already set up gets the advice to restart; a new one has been told to
    // start the service after its registration.
    if (s_.reconfigure || keyVerified_) say("%s", kTxtSavedRestart);
    return end(kWizardDone);
  }
  // A failed save is a failure, whatever was registered before it.
  say("%s", kTxtSaveFailed);
  // This state is reached only through a successful registration, since without a verified key the
  // dialogue cannot get to saving any other way. The user learns that signing up need not be
  // repeated.
  if (!s_.reconfigure && !keyVerified_) say("%s", kTxtSaveFailedSignedUp);
  say(kTxtSaveFailedHint, s_.configPath.c_str());
  return end(kWizardFailed);
}

}  // namespace

// Applied both to typed keys and to those the service sends. Exactly 16 bytes are required,
// without blanks, control characters, quotes or the characters &, % and #, which have a meaning in
// a URL.
bool usableSharingKey(const std::string& key) {
  if (key.size() != kKeyLength) return false;
  for (char c : key) {
    // Without the cast, bytes above 127 could be negative where char is signed and would be
    // refused as blanks.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '"' || c == '\'' || c == '&' || c == '%' || c == '#') return false;
  }
  return true;
}

// Builds the probe that asks the real system. Each member is a replaceable function, and the
// dialogue checks for an empty one before calling it, so a caller may supply a partial set.
SystemProbe SystemProbe::system() {
  SystemProbe p;
  p.commandNumber = [](const std::string& command) {
    // Text that does not start with a number, empty output included, gives 0, which detect reads
    // as nothing found.
    return std::strtol(runCommand(command).c_str(), nullptr, 10);
  };
  p.commandLine = [](const std::string& command) {
    std::string out = runCommand(command);
    // Keeps the first line only. Without a line end, find returns npos and substr takes the whole
    // output.
    return out.substr(0, out.find('\n'));
  };
  // Existence is all that is tested, so a directory passes as well, which the log path question
  // relies on.
  p.exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  p.resolves = [](const std::string& host) {
    uint32_t a = resolveHost(host);
    // An address of all zeros or all ones is not accepted as a receiver's address.
    return a != 0 && a != 0xFFFFFFFFu;
  };
  p.programRefusal = [](const std::string& path) { return decoderProgramRefusal(resolvePath(path)); };
  p.notWritable = [](const std::string& path) {
    // The existence test comes first so that a missing file is not reported as unwritable. errno
    // is read right after the failed second call, and only a permission error counts.
    return access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0 && errno == EACCES;
  };
  p.running = [] { return zf::running(); };
  return p;
}

int runWizard(const WizardSettings& settings, const Terminal& terminal, SelfService& service,
              const ConfigSaver& save, const SystemProbe& probe) {
  Dialogue d(settings, terminal, service, save, probe);
  int rc = d.run();
  // run can return before its loop flushes, as after the message about a file that is not
  // writable, so the remaining text is pushed out here.
  std::fflush(terminal.out);
  return rc;
}

}  // namespace zf::wizard

#include "info/sentrels_info.h"

#include <boost/program_options.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "info/account_sid.h"
#include "info/registry_writers.h"
#include "info/sentrels_client.h"
#include "sentrel/configuration.h"
#include "servicehost/caller_check.h"

namespace po = boost::program_options;

namespace {

const WCHAR kFunction[] = u"wmain";
const WCHAR kDefaultAccount[] = u"NT AUTHORITY\\SYSTEM";
// The tool's string resource that names the service.
const UINT kServiceNameResource = 20000;

// Prints one result line and writes it to the log whatever the log level.
void Print(const CString& text) {
  _putws(text);
  fflush(stdout);
  if (g_errorLog) g_errorLog->WriteLogLine(SFormat(u"0,,,, %s\n", static_cast<LPCWSTR>(text)));
}

void LogCommand(const UMessageFormat& text) { U_LOG(U_LOG_INFO, kFunction, text); }

CString FromWide(const std::wstring& text) { return toCString(boost::to_utf8(text)); }

std::wstring ToWide(const WCHAR* text) { return boost::from_utf8(toStdString(CString(text))); }

// The terminal's input modes while the password is read without echo, for the Ctrl-C handler.
DWORD g_savedInputMode = 0;

BOOL WINAPI RestoreEchoOnBreak(DWORD) {
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_savedInputMode);
  return FALSE;  // the event's default action ends the program
}

// Where set_credentials takes the password from.
enum class PasswordSource {
  kCommandLine,  // -p TEXT
  kInput,        // -p -: standard input, a terminal or not
  kPrompt,       // no -p: asked for at a terminal only
};

// One line of standard input without its line end: from a terminal after a prompt and without
// echo, else as it comes (a pipe or a file). Empty at the end of input, and when the password may
// come from a terminal only and standard input is none: a piped line meant for something else is
// never taken for a password.
CString ReadPassword(PasswordSource source) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool terminal = GetConsoleMode(input, &mode) != FALSE;
  if (!terminal && source == PasswordSource::kPrompt) return CString();
  if (terminal) {
    // Echo goes off before the prompt: nothing typed after it is shown.
    g_savedInputMode = mode;
    SetConsoleCtrlHandler(RestoreEchoOnBreak, TRUE);
    SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
    fputs("Password: ", stderr);
    fflush(stderr);
  }
  std::string line;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, stdin)) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') break;
  }
  SecureZeroMemory(chunk, sizeof chunk);
  if (terminal) {
    SetConsoleMode(input, mode);
    SetConsoleCtrlHandler(RestoreEchoOnBreak, FALSE);
    fputs("\n", stderr);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const CString password = createString(line);
  SecureZeroMemory(&line[0], line.size());
  return password;
}

// Writes why a command ended with "unknown error" on standard error (and to the log): the status
// with its system text, and for the common causes a sentence saying what to do.
void ExplainResult(LONG result, const CString& account) {
  CString cause = CString(u"cause: ") + SGetErrorMessage(static_cast<DWORD>(result));
  CString sentence;
  switch (result) {
    case RPC_S_ACCESS_DENIED:
      // The service refuses a caller whose program is not signed, and every caller while one is
      // connected; this program's own signature tells which.
      if (!vemto::security::windows::IsProcessBinarySignedByVemto(GetCurrentProcessId()))
        sentence = u"The service refused this program's signature: this copy of VemtoSentrelInfo is not signed by a "
                   u"signer the machine trusts.";
      else
        sentence = u"The service serves one client at a time and another client is connected: try again when it "
                   u"has finished.";
      break;
    case SEC_E_WRONG_PRINCIPAL: {
      SID_NAME_USE type = SidTypeUnknown;
      if (GetSidByAccountName(CString(), account, &type).GetLength() == 0)
        sentence = CString(u"No such account: \"") + account + u"\" (--account) is not known on this machine.";
      else
        sentence = CString(u"The service does not run under the account \"") + account +
                   u"\" (--account names the account the service runs under).";
      break;
    }
    case RPC_S_INVALID_BOUND:
      sentence = u"The input is longer than 255 characters: the user name and the password take at most 255 "
                 u"characters each.";
      break;
    case RPC_X_SS_CONTEXT_MISMATCH:
      sentence = u"The service no longer knows this client's connection (it may have restarted): run the command "
                 u"again.";
      break;
    case SENTRELS_SERVICE_NO_DATA:
      sentence = u"The service answered without its version text.";
      break;
    default:
      break;
  }
  if (sentence.GetLength() != 0) cause += CString(u"\n") + sentence;
  fflush(stdout);
  fputs(toStdString(cause).c_str(), stderr);
  fputs("\n", stderr);
  fflush(stderr);
  U_LOG(U_LOG_ERROR, kFunction, cause);
}

// The commands. Each prints its outcome or throws SentrelsInfoException.
class Commands {
 public:
  Commands(SentrelsClient& client, const CString& serviceName, const CString& parametersKey, const CString& account)
      : m_client(client), m_serviceName(serviceName), m_parametersKey(parametersKey), m_account(account) {}

  void config() {
    LogCommand(formatMessage(u"command = \"config\""));
    CString version;
    const LONG result = m_client.getVersion(version);
    if (result != SENTRELS_SERVICE_SUCCESS) {
      const SentrelsInfoException failure(CString(u"error: Failed to get version, ") + GetResultText(result));
      if (result != SENTRELS_SERVICE_NOT_RUNNING) {
        Print(failure.message());
        ExplainResult(result, m_account);
        return;
      }
      throw failure;
    }
    Print(formatMessage(u"Sentrel service version: %1", version).str());
    Sentrels::Configuration configuration;
    m_client.getConfig(configuration);
    Print(configuration.toString());
  }

  void status() {
    LogCommand(formatMessage(u"command = \"status\""));
    CString version;
    const LONG result = m_client.getVersion(version);
    if (result == SENTRELS_SERVICE_SUCCESS)
      Print(CString(u"Sentrel service is running"));
    else if (result == SENTRELS_SERVICE_NOT_RUNNING)
      Print(CString(u"Sentrel service is not running"));
    else {
      Print(CString(u"error: unable to get service status, ") + GetResultText(result));
      ExplainResult(result, m_account);
    }
  }

  void setCredentials(const CString& userName, CString password, PasswordSource source, const CString& account) {
    if (userName.GetLength() != 0 && source != PasswordSource::kCommandLine) password = ReadPassword(source);
    if (userName.GetLength() == 0 || password.GetLength() == 0) {
      Print(CString(u"Please specify both username and password with set_credentials command\n"));
      return;
    }
    LogCommand(formatMessage(u"command = \"credentials\", user=\"%1\", password=\"%2\", service account=\"%3\"", userName,
                             u"******", account));
    const LONG result = m_client.setCredentials(userName, password);
    if (result == SENTRELS_SERVICE_SUCCESS)
      Print(CString(u"Credentials set successfully"));
    else if (result == SENTRELS_SERVICE_NOT_RUNNING)
      Print(CString(u"Unable to set credentials because Sentrel service is not running"));
    else if (result == SENTRELS_SERVICE_FAILURE)
      Print(CString(u"Failed to set credentials. Please check that you have permissions to set service credentials."));
    else {
      Print(CString(u"error: unable to set credentials, ") + GetResultText(result));
      ExplainResult(result, m_account);
    }
  }

  void deleteCredentials(const CString& account) {
    LogCommand(formatMessage(u"command = \"delete_credentials\", service account=\"%1\"", account));
    if (account.GetLength() == 0) throw SentrelsInfoException(CString(u"error: account name is empty"));
    SID_NAME_USE type = SidTypeUnknown;
    const CString sid = GetSidByAccountName(CString(), account, &type);
    if (sid.GetLength() == 0) throw SentrelsInfoException(CString(u"error: failed to get sid for account, ") + account);
    // The service account's credentials key, seen through HKEY_USERS.
    const CString key = sid + u"\\Software\\Vemto Networks\\" + m_serviceName;
    if (DeleteRegistryNode(HKEY_USERS, key) != 0)
      throw SentrelsInfoException(CString(u"error: failed to delete registry node - ") + key);
  }

  void ignoreSslErrors(bool ignore) {
    LogCommand(formatMessage(u"command = \"ignore_ssl_errors\" \"%1\"", ignore ? u"true" : u"false"));
    if (AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, m_parametersKey, u"IgnoreSSLErrors", ignore ? 1 : 0) != 0)
      throw SentrelsInfoException(
          CString(u"error: failed to set configuration for ignoring server SSL certificate errors"));
    Print(CString(u"Certifiate checking configured succcessfully"));
  }

  void setClientCertStore(const std::vector<std::string>& tokens) {
    // Only a location and a name are acted on; any other count does nothing.
    if (tokens.size() != 2) return;
    LogCommand(formatMessage(u"command = \"%1\" \"%2\" \"%3\"", u"set_client_certstore", createString(tokens[0]),
                             createString(tokens[1])));
    if (AddRegistryStringValueW(HKEY_LOCAL_MACHINE, m_parametersKey, u"ClientCertStoreLocation",
                                createString(CP_UTF8, tokens[0].c_str(), -1, nullptr)) != 0)
      throw SentrelsInfoException(CString(u"error: failed to set configuration for client certificate store location"));
    if (AddRegistryStringValueW(HKEY_LOCAL_MACHINE, m_parametersKey, u"ClientCertStoreName",
                                createString(CP_UTF8, tokens[1].c_str(), -1, nullptr)) != 0)
      throw SentrelsInfoException(CString(u"error: failed to set configuration for client certificate store name"));
    Print(CString(u"Client cert store location configured succcessfully"));
  }

  void removeClientCertStore() {
    LogCommand(formatMessage(u"command = \"%1\"", u"remove_client_certstore"));
    if (DelRegistryValueW(HKEY_LOCAL_MACHINE, m_parametersKey, u"ClientCertStoreLocation") == -1)
      throw SentrelsInfoException(CString(u"error: failed to remove client certificate store location"));
    if (DelRegistryValueW(HKEY_LOCAL_MACHINE, m_parametersKey, u"ClientCertStoreName") == -1)
      throw SentrelsInfoException(CString(u"error: failed to remove client certificate store name"));
    Print(CString(u"Client cert store configuration removed successfully"));
  }

 private:
  SentrelsClient& m_client;
  CString m_serviceName;
  CString m_parametersKey;
  CString m_account;
};

// After the option table: where the password comes from, and what the certificate-store words mean.
const char kHelpNotes[] =
    "The password of --set_credentials:\n"
    "  -p TEXT  on the command line (where the process list shows it to all accounts);\n"
    "  -p -     read from standard input (a pipe, a file or a terminal);\n"
    "  no -p    asked for at a terminal, without echo; when standard input is no terminal the\n"
    "           credentials are not sent.\n"
    "Client certificate store locations that the service reads: \"system\" (the Local Machine\n"
    "store) and \"service\" (the VemtoSentrelService store); any other word is stored as given and\n"
    "read as unknown. --set_client_certstore acts on exactly two words, the location and the\n"
    "store's name; with any other count it does nothing.\n";

void DescribeOptions(po::options_description& options, std::wstring& userName, std::wstring& password,
                     std::wstring& account, bool& ignoreSslErrors) {
  options.add_options()
      ("help,h", "print help")
      ("delete_credentials,d", "remove credentials for VPN server from Sentrel service")
      ("set_credentials,s", "send credentials for VPN server to Sentrel service")
      ("status,i", "print current state of Sentrel service")
      ("config,c", "print current Sentrel service configuration")
      ("username,u", po::wvalue<std::wstring>(&userName), "username")
      // "-" reads the password from standard input, and without the option it is asked for at a
      // terminal, so that it need not appear in the process list (the help's notes below).
      ("password,p", po::wvalue<std::wstring>(&password), "password")
      ("account,a", po::wvalue<std::wstring>(&account),
       "account Sentrel service is running under, used for service authentication purposes, "
       "default=\"NT AUTHORITY\\SYSTEM\"")
      ("ignore_ssl_errors,x", po::value<bool>(&ignoreSslErrors),
       "ignore verification of VPN servers SSL certificate in service. Please do not set to true in production "
       "deployments.")
      ("set_client_certstore,l", po::value<std::vector<std::string>>()->multitoken(),
       "Set the client certificate store location and name. Specify \"system\" for Local Machine store or "
       "\"service\" for VemtoSentrelService store\ne.g. --set_client_certstore system MY or "
       "--set_client_certstore service MY")
      ("remove_client_certstore,r", "Remove the client certificate store location and name configuration.");
}

}  // namespace

CString GetResultText(LONG result) {
  if (result == SENTRELS_SERVICE_SUCCESS) return CString(u"no error");
  if (result == SENTRELS_SERVICE_NOT_RUNNING) return CString(u"Sentrel service not running");
  return CString(u"unknown error");
}

int SentrelsInfoMain(int argc, WCHAR** argv) {
  std::wstring userName, password, account(ToWide(kDefaultAccount));
  bool ignoreSslErrors = false;
  po::options_description options("Allowed options", 80, 40);
  DescribeOptions(options, userName, password, account, ignoreSslErrors);

  po::variables_map vm;
  try {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(ToWide(argv[i]));
    // No positional words: a stray one is an error, not silently dropped.
    const po::positional_options_description none;
    po::store(po::wcommand_line_parser(args).options(options).positional(none).run(), vm);
    if (vm.count("help") || argc == 1) {
      std::cout << options << std::endl << kHelpNotes;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    Print(createString(e.what()));
    // The usage follows the error, apart from the results.
    std::cerr << options << std::endl;
    return 1;
  }

  const CString serviceName = LoadStringResource(kServiceNameResource);
  const CString accountName = FromWide(account);
  const CString parametersKey = CString(u"SYSTEM\\CurrentControlSet\\Services\\") + serviceName + u"\\Parameters\\";
  SentrelsClient client(serviceName, accountName);
  Commands commands(client, serviceName, parametersKey, accountName);
  try {
    if (vm.count("config")) {
      commands.config();
    } else if (vm.count("status")) {
      commands.status();
    } else if (vm.count("set_credentials")) {
      const PasswordSource source = !vm.count("password") ? PasswordSource::kPrompt
                                    : password == L"-"      ? PasswordSource::kInput
                                                            : PasswordSource::kCommandLine;
      commands.setCredentials(FromWide(userName), source == PasswordSource::kCommandLine ? FromWide(password) : CString(),
                              source, accountName);
    } else if (vm.count("delete_credentials")) {
      commands.deleteCredentials(accountName);
    } else if (vm.count("ignore_ssl_errors")) {
      commands.ignoreSslErrors(ignoreSslErrors);
    } else if (vm.count("set_client_certstore")) {
      commands.setClientCertStore(vm["set_client_certstore"].as<std::vector<std::string>>());
    } else if (vm.count("remove_client_certstore")) {
      commands.removeClientCertStore();
    } else {
      throw SentrelsInfoException(CString(u"error command not found"));
    }
  } catch (const SentrelsInfoException& e) {
    Print(e.message());
  } catch (const std::exception& e) {
    Print(createString(e.what()));
  }
  return 0;
}

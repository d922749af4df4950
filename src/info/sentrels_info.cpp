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

// One line of standard input without its line end: from a terminal after a prompt and without
// echo, else as it comes (a pipe or a file). Empty at the end of input.
CString ReadPassword() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool terminal = GetConsoleMode(input, &mode) != FALSE;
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

// The commands. Each prints its outcome or throws SentrelsInfoException.
class Commands {
 public:
  Commands(SentrelsClient& client, const CString& serviceName, const CString& parametersKey)
      : m_client(client), m_serviceName(serviceName), m_parametersKey(parametersKey) {}

  void config() {
    LogCommand(formatMessage(u"command = \"config\""));
    CString version;
    const LONG result = m_client.getVersion(version);
    if (result != SENTRELS_SERVICE_SUCCESS)
      throw SentrelsInfoException(CString(u"error: Failed to get version, ") + GetResultText(result));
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
    else
      Print(CString(u"error: unable to get service status, ") + GetResultText(result));
  }

  void setCredentials(const CString& userName, CString password, bool passwordFromInput, const CString& account) {
    if (userName.GetLength() != 0 && passwordFromInput) password = ReadPassword();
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
    else
      Print(CString(u"error: unable to set credentials, ") + GetResultText(result));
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
};

void DescribeOptions(po::options_description& options, std::wstring& userName, std::wstring& password,
                     std::wstring& account, bool& ignoreSslErrors) {
  options.add_options()
      ("help,h", "print help")
      ("delete_credentials,d", "remove credentials for VPN server from Sentrel service")
      ("set_credentials,s", "send credentials for VPN server to Sentrel service")
      ("status,i", "print current state of Sentrel service")
      ("config,c", "print current Sentrel service configuration")
      ("username,u", po::wvalue<std::wstring>(&userName), "username")
      // "-" (or no password option at all) reads the password from standard input, so that it
      // need not appear in the process list.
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
      std::cout << options << std::endl;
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
  Commands commands(client, serviceName, parametersKey);
  try {
    if (vm.count("config")) {
      commands.config();
    } else if (vm.count("status")) {
      commands.status();
    } else if (vm.count("set_credentials")) {
      const bool fromInput = !vm.count("password") || password == L"-";
      commands.setCredentials(FromWide(userName), fromInput ? CString() : FromWide(password), fromInput, accountName);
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

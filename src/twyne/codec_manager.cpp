#include "twyne/codec_manager.h"

#include <lzo/lzoconf.h>

#include "base/message_format.h"
#include "twyne/bzip2_codec.h"
#include "twyne/lzo_codec.h"
#include "twyne/twyne_channel.h"

std::atomic<UCodecManager*> UCodecManager::s_manager{nullptr};

UCodecManager& UCodecManager::Init() {
  // A function-local static: built once, its construction safe against concurrent first
  // calls, destroyed at exit after everything built later.
  static UCodecManager manager;
  // The session channel needs the codecs: the chain may build it from now on.
  static const bool registered = (UTwyneChannel::registerFactory(), true);
  (void)registered;
  return manager;
}

UCodecManager* UCodecManager::Get() { return s_manager.load(); }

UCodecManager::UCodecManager() {
  static const WCHAR kFunction[] = u"UCodecManager::Init()";
  m_lzoPool.Init(1);
  m_fecLzoPool.Init(1);
  m_bzip2Pool.Init(1);

  if (s_manager.load()) {
    U_LOG(U_LOG_ERROR, kFunction, u"codec re-initialization");
    return;
  }
  const int status = ULZOCodecEngine::InitLibrary();
  if (status != LZO_E_OK)
    U_THROW(kFunction, u"EXCEPTION - %s (%d)", u"lzo_init() failure", status);
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"Compression libraries initialized. LZO Version:%1, Build Date:%2; bzip2 Version:%3",
                      lzo_version_string(), lzo_version_date(), UBZIP2CodecCore::LibraryVersion()));
  UCodecManager* expected = nullptr;
  if (!s_manager.compare_exchange_strong(expected, this)) U_LOG(U_LOG_ERROR, kFunction, u"codec re-initialization");
}

UCodecManager::~UCodecManager() { Release(); }

void UCodecManager::Release() {
  // Only the process-wide manager clears the process-wide pointer: another manager going away
  // must not leave the live one unreachable.
  UCodecManager* expected = this;
  if (!s_manager.compare_exchange_strong(expected, nullptr))
    U_LOG(U_LOG_ERROR, u"UCodecManager::Release()", u"codec release ignored");
}

UCodec* UCodecManager::getCodec(DWORD msgId) {
  switch (msgId) {
    case COMPRESSION_NULL_CODEC: return &m_nullCodec;
    case COMPRESSION_LZO_CODEC: return &m_lzoPool;
    case COMPRESSION_BZIP2_CODEC: return &m_bzip2Pool;
    case COMPRESSION_BZIP2_CODEC_NULL: return &m_bzip2NullCodec;
    case COMPRESSION_FECLZO_CODEC: return &m_fecLzoPool;
    default: return nullptr;  // no Deflate codec exists
  }
}

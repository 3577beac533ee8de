// Data signing for uploads. The core cannot reach the key store, so its
// signer sends a SignDataRequest (14) on the bus; DataSigner answers each
// with a SignedData (15) carrying the data's signature and MD5. Its class
// methods serve file uploads directly.
//
// SecurityKeys holds the RSA key pair of this installation: PEM files in the
// key-store folder (never the working folder), made once, by one set-up at a
// time across the app's processes (ExclusiveFileLock on
// "<folder>/com.tembrolexin.keys.signing.lock"); halves of two pairs are
// mended. Which files are read, what is set aside, the signature's form and
// the lock's waits: docs/stored-state.md#the-key-files
//
// Thread safety: a SecurityKeys object is immutable after loading or
// generating, so signing may run on any number of threads; loading,
// generation and deletion are meant for one thread at a time per object.
// DataSigner answers requests on the bus thread, one at a time.
#ifndef TL_PLATFORM_RUNTIME_DATA_SIGNER_H_
#define TL_PLATFORM_RUNTIME_DATA_SIGNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/messenger.h"
#include "platform/runtime/tl_thrift_params.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tembrolexinplatform {

class SecurityKeys {
 public:
  // The application tags (file names without ".pem"); fixed for good.
  static constexpr const char* kPublicTag = "com.tembrolexin.keys.signing.public";
  static constexpr const char* kPrivateTag = "com.tembrolexin.keys.signing.private";

  // Over the key-store folder of the installed platform environment.
  SecurityKeys();
  explicit SecurityKeys(std::string keyStoreFolder);
  ~SecurityKeys();
  SecurityKeys(const SecurityKeys&) = delete;
  SecurityKeys& operator=(const SecurityKeys&) = delete;

  // Loads both keys; true only when both were found and read.
  bool loadKeysFromKeychain();
  // Makes and stores a pair of `bits` (512, 1024, 2048 are supported; others
  // are logged at Error and tried all the same), under the key store's
  // locks. False when generation or storing failed; the object then has no
  // keys.
  bool generateKeyPair(int32_t bits);
  // What getKeys does: loads the stored pair, or, when no whole pair is
  // stored, takes the key store's locks, loads again and makes a pair of
  // `bits` only when still none is there; halves of two pairs are mended
  // there. True when the object then holds a pair.
  bool loadOrMakePair(int32_t bits);
  // From now on, for good: a loadOrMakePair waiting for another process's
  // hold on the key store's lock file stops waiting and, as one that comes
  // later, makes, mends and stores nothing (false). One that holds the
  // locks goes on to its end. Called as the library's shutdown begins.
  static void stopLockWaits();
  // The base64 signature text, or none without a private key.
  std::optional<std::string> sign(const std::string& data) const;
  bool verifySignature(const std::string& data, const std::string& signature) const;
  // SHA-1 digest (20 bytes).
  static std::string getHashBytes(const std::string& data);
  // The raw signature bytes; empty without a private key or on failure.
  std::string getSignatureBytes(const std::string& data) const;
  // Base64 of the stored public key (PKCS#1 RSAPublicKey DER), or none with
  // an Assert line when it cannot be read.
  std::optional<std::string> getBase64EncodedPublicKey() const;
  // Deletes both key files and drops both keys.
  void deleteAsymmetricKeys();

  bool hasPublicKey() const { return publicKey_ != nullptr; }
  bool hasPrivateKey() const { return privateKey_ != nullptr; }
  const std::string& publicTag() const { return publicTag_; }
  const std::string& privateTag() const { return privateTag_; }
  std::string keyPath(const std::string& tag) const;

 private:
  // Loads both keys, with Warnings for files that cannot be used when
  // `report`.
  bool loadPair(bool report);
  // Whether the public key is the private key's own.
  bool halvesMatch() const;
  void dropKeys();
  // Under the key store's locks: makes and stores a pair; makes the public
  // key anew from the private one.
  bool makePairLocked(int32_t bits);
  void mendLocked();

  const std::string folder_;
  const std::string publicTag_ = kPublicTag;
  const std::string privateTag_ = kPrivateTag;
  EVP_PKEY* publicKey_ = nullptr;
  EVP_PKEY* privateKey_ = nullptr;
};

class DataSigner final : public IThriftMessageReceiver {
 public:
  static constexpr const char* kSenderName = "DataSigner";

  // Loads or makes the key pair (getKeys) and registers for type 14.
  explicit DataSigner(Messenger& messenger);
  DataSigner(Messenger& messenger, std::shared_ptr<SecurityKeys> keys);
  // Unregisters from type 14.
  ~DataSigner() override;
  DataSigner(const DataSigner&) = delete;
  DataSigner& operator=(const DataSigner&) = delete;

  void onReceive(const TLThriftParams& message, const std::string& sender) override;

  // A new SecurityKeys over the stored pair, making a 512-bit pair when
  // none is stored yet.
  static std::shared_ptr<SecurityKeys> getKeys();
  static std::shared_ptr<SecurityKeys> getKeys(const std::string& keyStoreFolder);
  // The signature text's UTF-8 bytes, or none.
  static std::optional<std::string> signData(const std::string& data, const SecurityKeys& keys);
  static std::string generateCheckSumFromData(const std::string& data);
  static std::string generateCheckSumFromString(const std::string& text) {
    return generateCheckSumFromData(text);
  }

  const std::shared_ptr<SecurityKeys>& securityKeys() const { return keys_; }

 private:
  Messenger& messenger_;
  std::shared_ptr<SecurityKeys> keys_;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_DATA_SIGNER_H_

// libFuzzer target for everything that reads untrusted container streams.
// The first input byte picks the subject, the rest is its input:
//   0: Serialize (an upload from the peer)
//   1: the bare framing readers: stream header, then container headers and data
//   2: the stored-file reader, behind a valid header, fingerprint and wrapped key
//      (so that the fuzzer works on the encrypted containers, not the RSA step)
// Any input must give an error or a result: no crash, no allocation sized by
// an announced length alone (run with -malloc_limit_mb), no hang.
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/common/io.hpp"
#include "pkg/crypt/decrypter.hpp"
#include "pkg/log/log.hpp"
#include "pkg/protocol/reader/stored_reader.hpp"
#include "pkg/protocol/serializer.hpp"
#include "pkg/protocol/stream.hpp"

namespace {

using namespace qel;

struct Fixture {
  std::shared_ptr<protocol::Serializer> serializer;
  std::unique_ptr<crypt::RSADecrypter> decrypter;
  std::string storedPrefix;  // 0x22 and 0x25 containers of a real stored file
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "serializer_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string Encode(EVP_PKEY* pkey, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) Die("cannot encode key");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

Fixture MakeFixture() {
  log::InitLogger("dpanic", false, {"stderr"});  // skipped containers are the norm here
  Fixture f;
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) Die("cannot make a key");
  char tmpl[] = "/tmp/qel-fuzz-key-XXXXXX";
  int fd = mkstemp(tmpl);
  std::string pub = Encode(pkey, EVP_PKEY_PUBLIC_KEY, "type-specific");
  if (fd < 0 || write(fd, pub.data(), pub.size()) != static_cast<ssize_t>(pub.size())) Die("cannot write key");
  close(fd);
  auto s = protocol::NewSerializer(tmpl);
  std::filesystem::remove(tmpl);
  if (!s) Die(s.error().Text());
  f.serializer = *s;
  auto d = crypt::NewRSADecrypterFromKey(Encode(pkey, EVP_PKEY_KEYPAIR, "PrivateKeyInfo"));
  if (!d) Die(d.error().Text());
  f.decrypter = std::make_unique<crypt::RSADecrypter>(std::move(*d));
  EVP_PKEY_free(pkey);

  // A real stored file gives the prefix the reader must accept.
  std::string upload("\xEA\xFF\xE6\x02\x65\x00\x00\x00\x00", 9);
  common::BytesReader r(upload);
  common::VectorWriter w;
  auto resp = f.serializer->Serialize(r, w);
  if (!resp) Die(resp.error().Text());
  const std::string file = w.Str();
  f.storedPrefix = file.substr(4, 5 + 32 + 5 + f.decrypter->ModulusSize());
  return f;
}

const Fixture& TheFixture() {
  static const Fixture f = MakeFixture();
  return f;
}

// Counts what the serializer writes, to check the size it reports.
class CountingWriter : public common::Writer {
 public:
  common::IoResult Write(std::span<const uint8_t> d) override {
    total += d.size();
    return {d.size(), {}};
  }
  uint64_t total = 0;
};

void FuzzSerializer(std::span<const uint8_t> in) {
  common::BytesReader r(in);
  CountingWriter w;
  auto resp = TheFixture().serializer->Serialize(r, w);
  if (!resp) return;
  if (static_cast<uint64_t>(resp->Size) != w.total) Die("Size differs from the bytes written");
  if (resp->Mac.size() != 56) Die("Mac is not 56 characters");
}

void FuzzFraming(std::span<const uint8_t> in) {
  common::BytesReader r(in);
  auto h = protocol::ReadAndCheckStreamHeader(r);
  if (!h) return;
  if (!protocol::GetProtocolVersion(*h)) Die("accepted header without a version");
  for (;;) {
    auto c = protocol::ReadContainerHeader(r);
    if (!c) return;
    (void)protocol::CTypeStr(c->type);
    if (common::Discard(r, c->length).err) return;
  }
}

void FuzzStoredReader(std::span<const uint8_t> in) {
  if (in.size() < 4) return;
  std::string file(reinterpret_cast<const char*>(in.data()), 4);
  file += TheFixture().storedPrefix;
  file.append(reinterpret_cast<const char*>(in.data()) + 4, in.size() - 4);
  common::BytesReader r(file);
  common::DiscardWriter w;
  auto res = reader::ReadStoredMessage(r, w, *TheFixture().decrypter);
  if (res && res->mac.size() != 56) Die("reader gave a bad hash");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: FuzzSerializer(in); break;
    case 1: FuzzFraming(in); break;
    default: FuzzStoredReader(in); break;
  }
  return 0;
}

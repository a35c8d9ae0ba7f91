// The transaction record: 214 bytes, the record of the transaction log's day files (extension "dat") and
// the module's working copy of a transaction. Other modules of the middleware write records of the same
// layout to the same files, and the log library reads bytes 140, 185-192 and 210-211 itself, so the layout
// is fixed to the byte.
//
// FORMAT (offsets in bytes; text is ASCII; "+NUL" means the text and a zero byte within the range)
//
//   offset size  field                 form
//   0      8+1   terminal              8 characters, NUL at 8
//   9      3     pdv                   3 decimal digits, or the brand form: '#' then the brand code, u16 LE
//   12     6+1   nsu                   6 digits
//   19     9+1   documento             host field 127 of the answer
//   29     1     estado                state byte
//   30     1     tipo_trn              transaction code byte (' ', '0', '6', '#', 1 opening, 12 table load)
//   31     6+1   cod_processamento     host field 3
//   38     2     cod_resposta          host field 39, two characters, no NUL
//   45     4+1   data_log              "MMDD"
//   50     6+1   hora_log              "HHMMSS"
//   57     19+1  cartao                card number, NUL-terminated; masked before the record is written, and
//                                      scrambled at rest by the log (the protected region, 57-76)
//   103    6+1   nsu_original          NSU of the original transaction
//   112    12+1  valor                 amount, 12 digits
//   125    4+1   dados_cartao          4 characters of card data kept by the request check
//   130    2+1   parcelas              installments, "%02d"
//   133    6+1   cod_autorizacao       authorization code
//   140    1     rede                  network number byte (69)
//   146    1     seq_pdv               PDV sequence byte
//   147    9+1   doc_original          document number of the original transaction
//   169    15+1  estabelecimento       merchant code, blank-padded to 15
//   185    8+1   empresa               company code, NUL at 193
//   194    3     pos_entry             host field 22, no NUL
//   197    4     data_original         "MMDD" of the original, no NUL
//   201    6     hora_original         "HHMMSS" of the original, no NUL
//   207    2     versao_cliente        u16 little-endian
//   210    2     rede_alternativa      u16 little-endian, read by the log when byte 140 is 0
//
// Bytes no field covers (40-44, 77-102, 110-111, 141-145, 157-168, 209, 212-213) are zero in every record
// this module writes: a record starts cleared and no setter writes outside its field.
//
// Text getters return the text up to the first NUL inside the field's range and never beyond it, so a
// damaged record read from disk cannot make a getter run on. Text setters cut the value to the field's
// width, then fill the rest of the range (the NUL slot included) with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t TAM_REGISTRO_TRN = 214;

// A field of the record: its offset, the size of its range, and whether the range ends in a NUL slot
// (the text then holds at most tam - 1 characters).
struct CampoRegistro {
  uint16_t ofs;
  uint16_t tam;
  bool nul;
  constexpr std::size_t capacidade() const { return nul ? tam - 1u : tam; }
};

inline constexpr CampoRegistro REG_TERMINAL{0, 9, true};
inline constexpr CampoRegistro REG_PDV{9, 3, false};
inline constexpr CampoRegistro REG_NSU{12, 7, true};
inline constexpr CampoRegistro REG_DOCUMENTO{19, 10, true};
inline constexpr std::size_t REG_OFS_ESTADO = 29;
inline constexpr std::size_t REG_OFS_TIPO_TRN = 30;
inline constexpr CampoRegistro REG_COD_PROCESSAMENTO{31, 7, true};
inline constexpr CampoRegistro REG_COD_RESPOSTA{38, 2, false};
inline constexpr CampoRegistro REG_DATA_LOG{45, 5, true};
inline constexpr CampoRegistro REG_HORA_LOG{50, 7, true};
inline constexpr CampoRegistro REG_CARTAO{57, 20, true};
inline constexpr CampoRegistro REG_NSU_ORIGINAL{103, 7, true};
inline constexpr CampoRegistro REG_VALOR{112, 13, true};
inline constexpr CampoRegistro REG_DADOS_CARTAO{125, 5, true};
inline constexpr CampoRegistro REG_PARCELAS{130, 3, true};
inline constexpr CampoRegistro REG_COD_AUTORIZACAO{133, 7, true};
inline constexpr std::size_t REG_OFS_REDE = 140;
inline constexpr std::size_t REG_OFS_SEQ_PDV = 146;
inline constexpr CampoRegistro REG_DOC_ORIGINAL{147, 10, true};
inline constexpr CampoRegistro REG_ESTABELECIMENTO{169, 16, true};
inline constexpr CampoRegistro REG_EMPRESA{185, 9, true};
inline constexpr CampoRegistro REG_POS_ENTRY{194, 3, false};
inline constexpr CampoRegistro REG_DATA_ORIGINAL{197, 4, false};
inline constexpr CampoRegistro REG_HORA_ORIGINAL{201, 6, false};
inline constexpr std::size_t REG_OFS_VERSAO_CLIENTE = 207;
inline constexpr std::size_t REG_OFS_REDE_ALTERNATIVA = 210;

// States of a record (byte 29), as the dispatcher and the answer, confirmation and time-out handlers move
// a transaction through its life.
inline constexpr uint8_t ESTADO_ENVIADA = 1;           // sent to the host, no answer yet
inline constexpr uint8_t ESTADO_RESPONDIDA = 2;        // answered by the host, awaiting the PDV's confirmation
inline constexpr uint8_t ESTADO_FINALIZADA = 4;        // confirmed, or not confirmed after a refusal
inline constexpr uint8_t ESTADO_EXPIRADA = 5;          // timed out
inline constexpr uint8_t ESTADO_DESFEITA = 6;          // undone (advice sent, or unanswered at start-up)
inline constexpr uint8_t ESTADO_CONF_REPETIDA = 0x84;  // confirmed by a repeated confirmation
inline constexpr uint8_t ESTADO_DESFAZ_PEDIDO = 0x86;  // undo requested by the PDV
inline constexpr uint8_t ESTADO_CANCELADA = 0x87;      // purchase cancelled by a confirmed cancellation

// The brand form of bytes 9-11.
inline constexpr uint8_t REG_MARCA_BANDEIRA = '#';

// The protected card-number region (scrambled at rest by the log).
inline constexpr std::size_t REG_OFS_REGIAO_CARTAO = 57;
inline constexpr std::size_t REG_TAM_REGIAO_CARTAO = 20;

static_assert(REG_HORA_ORIGINAL.ofs + REG_HORA_ORIGINAL.tam == REG_OFS_VERSAO_CLIENTE);
static_assert(REG_OFS_REDE_ALTERNATIVA + 2 <= TAM_REGISTRO_TRN);
static_assert(REG_CARTAO.ofs == REG_OFS_REGIAO_CARTAO && REG_CARTAO.tam == REG_TAM_REGIAO_CARTAO);

// The record's bytes with named accessors. Plain bytes, trivially copyable: copy it, compare it, hand
// dados() to the log operations.
class RegistroTrn {
 public:
  RegistroTrn() : b_{} {}

  uint8_t* dados() { return b_; }
  const uint8_t* dados() const { return b_; }
  void limpa();
  void carrega(const uint8_t* origem);  // TAM_REGISTRO_TRN bytes
  void copia_para(uint8_t* destino) const;

  // Generic text access by field (the named accessors below use these).
  std::string_view texto(const CampoRegistro& c) const;
  void set_texto(const CampoRegistro& c, std::string_view v);

  std::string_view terminal() const { return texto(REG_TERMINAL); }
  void set_terminal(std::string_view v) { set_texto(REG_TERMINAL, v); }

  // Bytes 9-11 hold either the PDV number or the brand form.
  std::string_view pdv() const { return texto(REG_PDV); }  // meaningful when !tem_bandeira()
  void set_pdv(std::string_view v) { set_texto(REG_PDV, v); }
  bool tem_bandeira() const { return b_[REG_PDV.ofs] == REG_MARCA_BANDEIRA; }
  uint16_t bandeira() const;  // 0 when !tem_bandeira()
  void set_bandeira(uint16_t codigo);

  std::string_view nsu() const { return texto(REG_NSU); }
  void set_nsu(std::string_view v) { set_texto(REG_NSU, v); }
  std::string_view documento() const { return texto(REG_DOCUMENTO); }
  void set_documento(std::string_view v) { set_texto(REG_DOCUMENTO, v); }

  uint8_t estado() const { return b_[REG_OFS_ESTADO]; }
  void set_estado(uint8_t v) { b_[REG_OFS_ESTADO] = v; }
  uint8_t tipo_trn() const { return b_[REG_OFS_TIPO_TRN]; }
  void set_tipo_trn(uint8_t v) { b_[REG_OFS_TIPO_TRN] = v; }

  std::string_view cod_processamento() const { return texto(REG_COD_PROCESSAMENTO); }
  void set_cod_processamento(std::string_view v) { set_texto(REG_COD_PROCESSAMENTO, v); }
  std::string_view cod_resposta() const { return texto(REG_COD_RESPOSTA); }
  void set_cod_resposta(std::string_view v) { set_texto(REG_COD_RESPOSTA, v); }
  std::string_view data_log() const { return texto(REG_DATA_LOG); }
  void set_data_log(std::string_view v) { set_texto(REG_DATA_LOG, v); }
  std::string_view hora_log() const { return texto(REG_HORA_LOG); }
  void set_hora_log(std::string_view v) { set_texto(REG_HORA_LOG, v); }

  // Card number: at most 19 digits. Store it with set_cartao, then mascara_cartao before the record is
  // written anywhere.
  std::string_view cartao() const { return texto(REG_CARTAO); }
  void set_cartao(std::string_view v) { set_texto(REG_CARTAO, v); }
  // Replaces all but the first six and the last four characters of the card number with '*' (a number of
  // ten characters or fewer is left as it is).
  void mascara_cartao();

  std::string_view nsu_original() const { return texto(REG_NSU_ORIGINAL); }
  void set_nsu_original(std::string_view v) { set_texto(REG_NSU_ORIGINAL, v); }
  std::string_view valor() const { return texto(REG_VALOR); }
  void set_valor(std::string_view v) { set_texto(REG_VALOR, v); }
  std::string_view dados_cartao() const { return texto(REG_DADOS_CARTAO); }
  void set_dados_cartao(std::string_view v) { set_texto(REG_DADOS_CARTAO, v); }
  std::string_view parcelas() const { return texto(REG_PARCELAS); }
  void set_parcelas(std::string_view v) { set_texto(REG_PARCELAS, v); }
  std::string_view cod_autorizacao() const { return texto(REG_COD_AUTORIZACAO); }
  void set_cod_autorizacao(std::string_view v) { set_texto(REG_COD_AUTORIZACAO, v); }

  uint8_t rede() const { return b_[REG_OFS_REDE]; }
  void set_rede(uint8_t v) { b_[REG_OFS_REDE] = v; }
  uint8_t seq_pdv() const { return b_[REG_OFS_SEQ_PDV]; }
  void set_seq_pdv(uint8_t v) { b_[REG_OFS_SEQ_PDV] = v; }

  std::string_view doc_original() const { return texto(REG_DOC_ORIGINAL); }
  void set_doc_original(std::string_view v) { set_texto(REG_DOC_ORIGINAL, v); }
  // Stored blank-padded to 15 characters, as host field 42 carries it.
  std::string_view estabelecimento() const { return texto(REG_ESTABELECIMENTO); }
  void set_estabelecimento(std::string_view v);
  std::string_view empresa() const { return texto(REG_EMPRESA); }
  void set_empresa(std::string_view v) { set_texto(REG_EMPRESA, v); }
  std::string_view pos_entry() const { return texto(REG_POS_ENTRY); }
  void set_pos_entry(std::string_view v) { set_texto(REG_POS_ENTRY, v); }
  std::string_view data_original() const { return texto(REG_DATA_ORIGINAL); }
  void set_data_original(std::string_view v) { set_texto(REG_DATA_ORIGINAL, v); }
  std::string_view hora_original() const { return texto(REG_HORA_ORIGINAL); }
  void set_hora_original(std::string_view v) { set_texto(REG_HORA_ORIGINAL, v); }

  uint16_t versao_cliente() const { return le_u16(REG_OFS_VERSAO_CLIENTE); }
  void set_versao_cliente(uint16_t v) { poe_u16(REG_OFS_VERSAO_CLIENTE, v); }
  uint16_t rede_alternativa() const { return le_u16(REG_OFS_REDE_ALTERNATIVA); }
  void set_rede_alternativa(uint16_t v) { poe_u16(REG_OFS_REDE_ALTERNATIVA, v); }

 private:
  uint16_t le_u16(std::size_t ofs) const {
    return static_cast<uint16_t>(b_[ofs] | (static_cast<unsigned>(b_[ofs + 1]) << 8));
  }
  void poe_u16(std::size_t ofs, uint16_t v) {
    b_[ofs] = static_cast<uint8_t>(v & 0xFF);
    b_[ofs + 1] = static_cast<uint8_t>(v >> 8);
  }

  uint8_t b_[TAM_REGISTRO_TRN];
};

static_assert(sizeof(RegistroTrn) == TAM_REGISTRO_TRN);

// The user guide, in French (with its preamble) and in English. Fixed markup: one
// third-level heading per section, paragraphs under it; lists are lines that begin
// with "• " inside one paragraph; keys in <kbd>, names of controls in bold.
export const HELP_FR = `<p class="help-pre">L'atelier d'écriture par cartouches. Tout est sauvegardé automatiquement quand tu es connecté.</p>
<h3>Le principe</h3>
<p>Ton texte est découpé en <b>cartouches</b> : une par chapitre, scène, séquence ou idée. Chaque cartouche a un titre, un résumé (la face de la carte) et son texte complet.</p>
<p>Glisse une cartouche pour la réordonner, clique dessus pour l'éditer. Pas de page blanche : tu poses des blocs, la structure apparaît.</p>
<h3>Types d'œuvre</h3>
<p>Le type choisi à la création adapte les libellés et les outils :<br>• <b>Roman</b> (la cible principale)<br>• <b>Nouvelle</b><br>• <b>Scénario</b><br>• <b>Théâtre</b><br>• <b>Libre</b></p>
<p>Le scénario et le théâtre débloquent l'éditeur par blocs et le <b>Montage</b>.</p>
<h3>Les cartouches</h3>
<p><b>＋ Cartouche</b> ajoute une cartouche juste après la sélection. Un clic ouvre une cartouche, un glisser la déplace. Le résumé décrit la cartouche sans l'ouvrir.</p>
<p>Scinder : place le curseur dans le texte, clic droit, <b>✂ Scinder ici</b> : tout ce qui suit le curseur part dans une nouvelle cartouche insérée juste après, titrée de ses premiers mots.</p>
<p>Supprimer avec <b>✕</b> garde une version ; <kbd>Ctrl</kbd>+<kbd>Z</kbd> annule la suppression.</p>
<h3>Sections &amp; organisation</h3>
<p>La liste déroulante de l'éditeur range une cartouche dans une section (partie, acte, séquence… selon le type)  ; son dernier choix (<b>＋ …</b>) crée une nouvelle section.</p>
<p><kbd>Ctrl</kbd>+<kbd>↑</kbd>/<kbd>↓</kbd> déplace une cartouche, <kbd>Ctrl</kbd>+<kbd>←</kbd>/<kbd>→</kbd> change sa section. <b>Déplier ▾</b> plie et déplie les sections ou en isole une.</p>
<h3>Écrire</h3>
<p>Écris dans <b>Texte complet</b>. Pour un scénario ou une pièce, une barre met en forme scène, personnage, dialogue et didascalie : <kbd>Tab</kbd> fait défiler les éléments, <kbd>Entrée</kbd> passe au bloc suivant.</p>
<p>Sélectionne un passage, clic droit, <b>✓ Figer la sélection (vert)</b> pour le surligner en vert : une marque éditoriale, absente des exports. Dans la barre de l'éditeur, <b>⤢</b> (plein cadre) masque la liste, <b>👁</b> montre l'aperçu mis en forme et <b>🖼</b> ouvre les images de la cartouche. La sauvegarde est automatique à chaque frappe.</p>
<h3>Carte mentale</h3>
<p>Choisis <b>via carte mentale</b> à la création : construis d'abord l'arbre (nœuds, sections, cartouches), puis déploie-le dans la pile. Tant qu'elle n'est pas déployée, le projet reste un brouillon, que tu rouvres avec le bouton <b>🧭 Ouvrir la carte</b>.</p>
<h3>Montage (timeline)</h3>
<p>Pour le scénario et le théâtre, <b>🎞️ Montage</b> ouvre une timeline comme une table de montage : réordonne les cartouches sur une piste sans toucher au projet, enregistre des versions de montage, compare les découpages, puis pousse l'ordre choisi vers le projet.</p>
<h3>Historique &amp; versions</h3>
<p><b>🕘 Enregistrer une version</b> fige une cartouche. Le bouton <b>V</b> d'une cartouche ouvre son historique, qui compare deux versions côte à côte ou en <b>↩ Restaure</b> une. 25 versions au plus par cartouche ; les notes de la cartouche sont versionnées avec elle.</p>
<h3>Notes</h3>
<p>Chaque cartouche a ses notes (<b>🗒</b>) : du texte libre, sans statut, qui suit la cartouche, est versionné avec elle et survit à une suppression annulée.</p>
<h3>Statuts, filtres &amp; stats</h3>
<p>Un statut par cartouche colore sa bordure :<br>• <b>Écrit</b><br>• <b>Esquissé</b><br>• <b>À développer</b><br>• <b>À ajouter</b></p>
<p><b>État ▾</b> filtre par statut. Une bande de statistiques (mots, moyenne, durée estimée) et une jauge d'avancement restent visibles.</p>
<h3>Personnages &amp; contexte</h3>
<p><b>🎭 Personnages</b> : une fiche par personnage (rôle, profondeur, arc, secrets, portrait). La présence (le nombre de cartouches qui nomment le personnage) se compte toute seule, avec la carte de présence (cartouches en lignes, personnages en colonnes).</p>
<p>Les <b>items</b> sont des faits vérifiables (objet, trait, relation, date, lieu), les <b>intentions</b> leur fonction narrative. La détection repère les personnages dans le texte. Tout cela nourrit l'audit IA.</p>
<h3>Univers (world-building)</h3>
<p><b>🌍 Univers</b> : une fiche à part pour le cadre, la société et les cultures, le pouvoir et les conflits, l'économie et la technologie, les croyances et l'imaginaire, l'histoire. Les règles du monde (possible et impossible) gardent la cohérence de l'audit. Tout est facultatif et enregistré à la frappe.</p>
<h3>Chutier images (moodboard)</h3>
<p>Un tableau visuel par projet : importe des images (redimensionnées à l'envoi), lie-les aux cartouches, double-clique une image pour la retirer. Un quota généreux, plafonné par projet.</p>
<h3>Audit IA de cohérence</h3>
<p>L'IA lit le manuscrit sans rien réécrire et signale les problèmes de cohérence, preuves à l'appui. <b>▶ Lancer l'audit</b> fait tout en arrière-plan : extraction des personnages, lieux et intrigues, puis cohérence sur toute l'œuvre. Tu peux fermer l'onglet : une notification te dit quand c'est prêt. Un audit en cours peut être annulé.</p>
<p>Ce qu'il trouve : contradictions à distance (règle des deux occurrences), intentions non abouties, présence et arcs, chronologie ; chaque remarque avec ses preuves, une contre-preuve possible et un niveau de confiance.</p>
<p>Les onglets <b>🌍 Vue globale</b>, <b>🔬 Par personnage</b>, <b>🧭 Éléments</b> et <b>🕸 Timeline</b> ; <b>⤢ Agrandir</b> passe en plein écran ; <b>⬇ Word</b> et <b>⬇ PDF</b> exportent le rapport (timeline comprise, page paysage, nom horodaté). L'affichage est gardé à part pour chaque projet.</p>
<h3>Collaboration &amp; co-écriture</h3>
<p>Par <b>👥 Collaboration</b>, le propriétaire invite des collaborateurs par e-mail (ils se connectent par e-mail, sans compte à créer) comme <b>Éditeur</b> (peut écrire) ou <b>Observateur</b> (lecture seule).</p>
<p>Le tableau : une ligne par projet, les collaborateurs en colonnes, relance (<b>↻</b>) et retrait (<b>✕</b>), un <b>＋</b> par projet pour inviter. Présence en temps réel, un verrou par cartouche, une messagerie de projet (discussion commune et messages directs).</p>
<h3>Partage à un éditeur &amp; suivi</h3>
<p>Un interrupteur ON/OFF par projet (dans <b>ℹ️ Fiche projet</b> ou l'onglet éditeur de <b>👥 Collaboration</b>) : ON met la fiche du projet au catalogue que consultent les comptes éditeur ; les éditeurs dont la demande de suivi est acceptée lisent le projet en lecture seule et laissent des notes par cartouche (ambre) qui reviennent à l'auteur.</p>
<p>Présente tout, ou seulement les cartouches choisies. OFF le garde privé ; tu peux couper à tout moment.</p>
<h3>Espace éditeur</h3>
<p>Un compte éditeur consulte seulement : il ne possède ni n'édite de projet. Il signe à l'inscription un accord de confidentialité horodaté, parcourt le catalogue, demande à suivre des auteurs, lit les projets acceptés en lecture seule et les annote.</p>
<h3>Cohortes &amp; formation</h3>
<p>Pour les formateurs (comptes éditeur) : crée une cohorte, ajoute des élèves par e-mail (comptes créés et lien de connexion envoyé), suis les mots de passe posés et relance, vois la progression par statut de cartouche, envoie un message au groupe et lis, dans son périmètre, le projet de cohorte de chaque élève.</p>
<h3>Cloud, sauvegarde &amp; hors-ligne</h3>
<p>Connecté, tout s'enregistre tout seul (<b>☁</b>) et les projets vivent dans le cloud. <b>☁ Sync</b> force une synchronisation immédiate. Hors-ligne, ton travail est conservé et la sauvegarde reprend au retour du réseau.</p>
<h3>Importer</h3>
<p>Depuis le menu <b>Projet ▾</b> :<br>• un <b>.docx</b> ou un <b>.odt</b> (découpé par titres ou par un marqueur ; coche la case scénario pour forcer le format)<br>• un scénario Final Draft <b>.fdx</b> (une scène = une cartouche)<br>• un <b>.json</b> Vellora</p>
<p>Un import remplace le contenu du projet ouvert : crée d'abord un projet vide si besoin.</p>
<h3>Exporter le livre</h3>
<p><b>📖 Exporter le livre</b> recolle tout dans l'ordre : EPUB (prêt pour Amazon KDP), Word ou ODT, ou un PDF d'impression, avec une page de garde modifiable pour le scénario et le théâtre. <b>📤 Exporter .json</b> fait une sauvegarde complète que tu peux réimporter.</p>
<h3>Boîte à outils (🧰 Outils)</h3>
<p>Un panneau latéral à onglets :<br>• <b>⏱ Focus</b> : un minuteur pour des plages de concentration<br>• <b>🎵 Player</b> : un lecteur audio d'ambiance pour ta musique<br>• <b>🔎 Sources</b> : chercher des sources et des images sans quitter la page<br>• <b>🖼 Images</b> : les images d'un projet cloud, liées ou non à la cartouche ouverte<br>• <b>📝 Projet</b> : les notes de travail du projet</p>
<h3>Compte, préférences &amp; confort</h3>
<p><b>⚙ Préférences</b> : pseudo d'auteur, mot de passe, palettes de jour et de nuit anti-fatigue, langue FR/EN, newsletter (sur inscription), et tes données : export de toutes tes données et suppression du compte. Un mot de passe oublié se réinitialise par un lien envoyé par e-mail depuis l'écran de connexion.</p>
<h3>Raccourcis clavier</h3>
<p>• <kbd>Ctrl</kbd>+<kbd>↑</kbd>/<kbd>↓</kbd> : déplacer la cartouche<br>• <kbd>Ctrl</kbd>+<kbd>←</kbd>/<kbd>→</kbd> : changer sa section<br>• <kbd>Ctrl</kbd>+<kbd>Z</kbd> : annuler la suppression d'une cartouche<br>• <kbd>Tab</kbd> et <kbd>Maj</kbd>+<kbd>Tab</kbd> (scénario et théâtre) : type d'élément suivant ou précédent, <kbd>Entrée</kbd> : bloc suivant<br>• clic droit sur une sélection : figer ou défiger<br>• clic droit sans sélection : les suggestions d'orthographe du navigateur<br>• <kbd>Ctrl</kbd>+<kbd>Entrée</kbd> : scinder la cartouche au curseur</p>
<h3>Notifications</h3>
<p>Une cloche signale les événements : une note d'éditeur, un message de collaboration, un audit IA terminé ou échoué, un message de formateur. Un audit lancé en arrière-plan prévient même si son onglet a été fermé. Tu peux supprimer une notification, ou tout effacer.</p>
<h3>Astuces</h3>
<p>• commence par des blocs flous (« à développer ») et affine<br>• scinde une cartouche qui mélange deux temps (une cartouche, une idée)<br>• remplis personnages et univers avant l'audit IA<br>• enregistre une version avant une grosse réécriture<br>• exporte en .json régulièrement, comme filet de sécurité</p>
`;

export const HELP_EN = `<h3>The idea</h3>
<p>Your text is cut into <b>cards</b>: one per chapter, scene, sequence or idea. Each card has a title, a summary (its face) and its full text. Drag to reorder, click to edit: no blank page.</p>
<h3>Create &amp; organise</h3>
<p><b>＋ Card</b> adds a card right after the selection; drag a card to move it. The editor's drop list files a card into a section (part, act, sequence… by work type). <kbd>Ctrl</kbd>+<kbd>↑</kbd>/<kbd>↓</kbd> moves a card, <kbd>Ctrl</kbd>+<kbd>←</kbd>/<kbd>→</kbd> changes its section; <b>Unfold ▾</b> folds sections or isolates one. Right-click in the text and <b>✂ Split here</b> to cut a card at the cursor; <kbd>Ctrl</kbd>+<kbd>Z</kbd> undoes a deletion.</p>
<h3>Writing</h3>
<p>Write in the full text; saving is automatic. Screenplays and plays get typed blocks: <kbd>Tab</kbd> cycles scene, character, dialogue and stage direction, <kbd>Enter</kbd> goes to the next block. Select a passage, right-click and <b>✓ Freeze selection (green)</b> to mark it green (never exported). In the editor's bar, <b>⤢</b> hides the list, <b>👁</b> previews the text and <b>🖼</b> opens the card's images.</p>
<h3>Montage</h3>
<p>For screenplays and plays, <b>🎞️ Timeline</b> opens a timeline: reorder cards on a track without touching the project, save and compare cuts, then push the chosen order to the project.</p>
<h3>Versions &amp; notes</h3>
<p><b>🕘 Save a version</b> freezes a card (25 versions at most); a card's <b>V</b> button opens its history, which compares two versions side by side or restores one. Each card keeps its own notes, versioned with it.</p>
<h3>Statuses &amp; filters</h3>
<p>Each card has a status (Written, Sketched, To develop, To add) that colours its edge. <b>Status ▾</b> filters by status; the statistics strip and the progress gauge stay in view.</p>
<h3>Characters &amp; context</h3>
<p><b>🎭 Characters</b>: one sheet per character with items (verifiable facts) and intents (narrative function); presence is counted in the cards. <b>🌍 World</b> holds the setting and the rules of the world. All of it feeds the AI audit.</p>
<h3>Share with an editor</h3>
<p>A switch per project puts its sheet in the catalogue of publisher accounts. Publishers whose follow request you accept read the project read-only and leave notes on cards; switch it off at any time.</p>
<h3>Cloud &amp; co-writing</h3>
<p>Signed in, everything saves to the cloud by itself; <b>☁ Sync</b> forces it, and offline work is kept until the network is back. Owners invite co-writers by e-mail as editors or viewers; cards lock while someone edits them, and the project has its chat.</p>
<h3>Import</h3>
<p>From <b>Project ▾</b>: a .docx or .odt, a Final Draft .fdx screenplay or a Vellora .json. An import replaces the open project's content.</p>
<h3>Export</h3>
<p><b>📖 Export the book</b> joins the cards in order as EPUB, Word, ODT or a print PDF; <b>📤 Export .json</b> makes a full backup you can import again.</p>
<h3>Account &amp; comfort</h3>
<p><b>⚙ Preferences</b>: pen name, password, day and night palettes and your own theme, automatic sign-out, export of all your data and deletion of the account. The FR/EN switch in the header changes the language.</p>
`;
